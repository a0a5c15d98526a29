// Writes a semicolon-separated line as one HTML table row.
#ifndef WORKBOOK_TEXT_WRITE_DELIMITED_ROW_H
#define WORKBOOK_TEXT_WRITE_DELIMITED_ROW_H

// Writes line to standard output as "<tr>", one "<td>FIELD</td>" for each
// field that a semicolon ends, then "</tr>", with no line break. Text after
// the last semicolon forms no field. Fields are written byte for byte: no
// escaping, no trimming. line is only read; nothing is allocated (the row
// goes out through a 4 KiB block on the stack).
// Example: "a;b;c" writes <tr><td>a</td><td>b</td></tr>.
void write_delimited_row(const char *line);

#endif
