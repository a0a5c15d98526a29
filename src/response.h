// The fixed CGI response: its header block and the HTML table document.
#ifndef WORKBOOK_RESPONSE_H
#define WORKBOOK_RESPONSE_H

// C headers only: the program links against no C++ library.
#include <stddef.h>
#include <stdio.h>

// One text of the response, with its length so that it is written whole.
struct response_text {
  const char *bytes;
  size_t size;
};

template <size_t N>
constexpr response_text text_of(const char (&literal)[N]) {
  return {literal, N - 1};
}

// The response in the order it is written. RFC 3875 section 6.2: a CGI
// response is a header block ended by an empty line, so the only header line
// is followed by a second CR LF; the server adds the status line. The
// document is one line, with its only line feed after </HTML>.
inline constexpr response_text response_texts[21] = {
    text_of("Content-type: application/vnd.ms-excel\r\n\r\n"),
    text_of("<HTML>"),
    text_of("<HEAD>"),
    text_of("<TITLE>Exceltabelle</TITLE>"),
    text_of("</HEAD>"),
    text_of("<BODY>"),
    text_of("<TABLE BORDER=1>"),
    text_of("<TR><TD FILTER=ALL WIDTH=200 bgcolor=black>"),
    text_of("<font color=white>Vorname</font></TD>"),
    text_of("<TD FILTER=ALL WIDTH=200 COLOR=white bgcolor=black>"),
    text_of("<font color=white>Nummer</font></TD></TR>"),
    text_of("<TR><TD><b>Olvi</b></TD><TD>1</TD></TR>"),
    text_of("<TR><TD>Olvi</TD><TD>2</TD></TR>"),
    text_of("<TR><TD>Daruk</TD><TD>3</TD></TR>"),
    text_of("<TR><TD>Keblin</TD><TD>4</TD></TR>"),
    text_of("<TR><TD>Summe</TD><TD formula=\"=sum(b2:b5)\">Nachname</TD></TR>"),
    text_of("<TR><TD>2,0</TD><TD>Sorbek</TD></TR>"),
    text_of("<TR><TD>20032002</TD><TD>Grast</TD></TR>"),
    text_of("</TABLE>"),
    text_of("</BODY>"),
    text_of("</HTML>\n"),
};

// Writes every text of response_texts to out, in order, one write each.
// Write errors are not looked at: the response is all the program does, and
// there is no one to report a failure to. Example: write_response(stdout).
void write_response(FILE *out);

#endif
