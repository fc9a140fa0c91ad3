# Writes OUT: the header IN, then the licence text LICENSE in the copyright format's indentation
# (each line after one space, an empty line as " .", trailing blanks dropped).
file(READ ${IN} header)
file(READ ${LICENSE} text)
string(REGEX REPLACE "[ \t\r]+\n" "\n" text "${text}")
string(REGEX REPLACE "\n+$" "" text "${text}")
string(REPLACE "\n" "\n " text " ${text}")
set(previous "")
while(NOT previous STREQUAL text)
  set(previous "${text}")
  string(REPLACE "\n \n" "\n .\n" text "${text}")
endwhile()
file(WRITE ${OUT} "${header}${text}\n")
