#!/bin/sh
# The response from a POSIX sh script.
printf 'Content-type: application/vnd.ms-excel\r\n\r\n'
printf '%s\n' '<HTML><HEAD><TITLE>Exceltabelle</TITLE></HEAD><BODY><TABLE BORDER=1><TR><TD FILTER=ALL WIDTH=200 bgcolor=black><font color=white>Vorname</font></TD><TD FILTER=ALL WIDTH=200 COLOR=white bgcolor=black><font color=white>Nummer</font></TD></TR><TR><TD><b>Olvi</b></TD><TD>1</TD></TR><TR><TD>Olvi</TD><TD>2</TD></TR><TR><TD>Daruk</TD><TD>3</TD></TR><TR><TD>Keblin</TD><TD>4</TD></TR><TR><TD>Summe</TD><TD formula="=sum(b2:b5)">Nachname</TD></TR><TR><TD>2,0</TD><TD>Sorbek</TD></TR><TR><TD>20032002</TD><TD>Grast</TD></TR></TABLE></BODY></HTML>'
