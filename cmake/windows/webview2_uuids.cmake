# Writes OUT: a header that includes WebView2.h and declares, for every
# interface in it, the __uuidof identity MinGW cannot read from MIDL_INTERFACE.
#   cmake -DHEADER=<WebView2.h> -DOUT=<file> -P webview2_uuids.cmake
file(READ ${HEADER} text)
string(REGEX MATCHALL "MIDL_INTERFACE\\(\"[0-9a-fA-F-]+\"\\)[ \t\r\n]+[A-Za-z0-9_]+" found "${text}")
set(out "#pragma once\n// Generated from WebView2.h: the interface identities for __uuidof under MinGW.\n#include <WebView2.h>\n")
foreach(item ${found})
  string(REGEX REPLACE "MIDL_INTERFACE\\(\"([0-9a-fA-F-]+)\"\\)[ \t\r\n]+([A-Za-z0-9_]+)" "\\1;\\2" pair "${item}")
  list(GET pair 0 guid)
  list(GET pair 1 name)
  # xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx: one long, two shorts, eight bytes.
  set(parts "")
  foreach(range "0;8" "9;4" "14;4" "19;2" "21;2" "24;2" "26;2" "28;2" "30;2" "32;2" "34;2")
    list(GET range 0 at)
    list(GET range 1 len)
    string(SUBSTRING "${guid}" ${at} ${len} piece)
    list(APPEND parts "0x${piece}")
  endforeach()
  list(JOIN parts ", " args)
  string(APPEND out "__CRT_UUID_DECL(${name}, ${args})\n")
endforeach()
file(WRITE ${OUT}.tmp "${out}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
