# The configure step's check of the server's base URL, over a table of addresses:
#   cmake -P base_url_check.cmake
# Fails (with every wrong answer listed) when one is accepted or refused wrongly.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/DeploymentSettings.cmake)

set(accepted
  "https://asistencia.example.edu/"
  "https://asistencia.example.edu"
  "HTTPS://Asistencia.Example.edu/api/"
  "https://10.0.0.5:8443/"
  "http://127.0.0.1:8443/"
  "http://127.0.0.1"
  "http://127.255.10.1/"
  "http://localhost:8080/"
  "http://LOCALHOST/"
  "http://[::1]:8443/"
  "http://[::1]"
  "http://usuario:clave@127.0.0.1/"
  "http://127.0.0.1/?next=http://example.org/")
set(refused
  ""
  "asistencia.example.edu"
  "ftp://asistencia.example.edu/"
  "https://"
  "https:///ruta"
  "http://example.org/"
  "http://asistencia.example.edu:8443/"
  "http://10.0.0.5/"
  "http://128.0.0.1/"
  "http://127.0.0.256/"
  "http://127.0.0.1.example.org/"
  "http://127.0.0.1@example.org/"
  "http://localhost@example.org/"
  "http://localhost.example.org/"
  "http://example.org?@127.0.0.1/"
  "http://example.org#@localhost/"
  "http://[::2]/"
  "http://[::1].example.org/"
  "http://0x7f.0.0.1/"
  "http://2130706433/"
  "http://127.0.0.1:8443:9/")

set(wrong "")
foreach(url IN LISTS accepted)
  station_base_url_problem("${url}" problem)
  if(problem)
    string(APPEND wrong "\n  refused: \"${url}\": ${problem}")
  endif()
endforeach()
foreach(url IN LISTS refused)
  station_base_url_problem("${url}" problem)
  if(NOT problem)
    string(APPEND wrong "\n  accepted: \"${url}\"")
  endif()
endforeach()
if(wrong)
  message(FATAL_ERROR "wrong answers:${wrong}")
endif()
