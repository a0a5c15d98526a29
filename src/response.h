// The fixed CGI response: its header block and the HTML table document.
#ifndef WORKBOOK_RESPONSE_H
#define WORKBOOK_RESPONSE_H

#include <array>
#include <cstdio>
#include <string_view>

// The response in the order it is written. RFC 3875 section 6.2: a CGI
// response is a header block ended by an empty line, so the only header line
// is followed by a second CR LF; the server adds the status line. The
// document is one line, with its only line feed after </HTML>.
inline constexpr std::array<std::string_view, 21> response_texts{
    "Content-type: application/vnd.ms-excel\r\n\r\n",
    "<HTML>",
    "<HEAD>",
    "<TITLE>Exceltabelle</TITLE>",
    "</HEAD>",
    "<BODY>",
    "<TABLE BORDER=1>",
    "<TR><TD FILTER=ALL WIDTH=200 bgcolor=black>",
    "<font color=white>Vorname</font></TD>",
    "<TD FILTER=ALL WIDTH=200 COLOR=white bgcolor=black>",
    "<font color=white>Nummer</font></TD></TR>",
    "<TR><TD><b>Olvi</b></TD><TD>1</TD></TR>",
    "<TR><TD>Olvi</TD><TD>2</TD></TR>",
    "<TR><TD>Daruk</TD><TD>3</TD></TR>",
    "<TR><TD>Keblin</TD><TD>4</TD></TR>",
    "<TR><TD>Summe</TD><TD formula=\"=sum(b2:b5)\">Nachname</TD></TR>",
    "<TR><TD>2,0</TD><TD>Sorbek</TD></TR>",
    "<TR><TD>20032002</TD><TD>Grast</TD></TR>",
    "</TABLE>",
    "</BODY>",
    "</HTML>\n",
};

// Writes every text of response_texts to out, in order, one write each.
// Write errors are not looked at: the response is all the program does, and
// there is no one to report a failure to. Example: write_response(stdout).
void write_response(std::FILE *out);

#endif
