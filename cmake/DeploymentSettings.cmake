# Checks of the deployment settings, run before anything else is configured. Kept free
# of project state so that tests/build can run them on their own with `cmake -P`.

# Sets `out_var` to why `url` may not be the server's base URL, or to "" when it may:
# the password and the bearer token travel in every request, so only HTTPS will do,
# except plain HTTP to this machine itself (tests, development).
function(station_base_url_problem url out_var)
  string(TOLOWER "${url}" lower)
  if(lower MATCHES "^https://[^/?#]")
    set(${out_var} "" PARENT_SCOPE)
    return()
  endif()
  if(NOT lower MATCHES "^http://([^/?#]*)")
    set(${out_var} "must start with https:// (got \"${url}\")" PARENT_SCOPE)
    return()
  endif()
  set(host "${CMAKE_MATCH_1}")
  # Whatever stands before the last "@" is user information, not the host.
  string(FIND "${host}" "@" at REVERSE)
  if(at GREATER_EQUAL 0)
    math(EXPR after "${at} + 1")
    string(SUBSTRING "${host}" ${after} -1 host)
  endif()
  if(host MATCHES "^(\\[[^]]*\\])(:[0-9]*)?$")
    set(host "${CMAKE_MATCH_1}")
  elseif(host MATCHES "^([^:]*)(:[0-9]*)?$")
    set(host "${CMAKE_MATCH_1}")
  else()
    set(host "")
  endif()
  set(loopback OFF)
  if(host STREQUAL "localhost" OR host STREQUAL "[::1]" OR host STREQUAL "[0:0:0:0:0:0:0:1]")
    set(loopback ON)
  elseif(host MATCHES "^127\\.([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
    set(loopback ON)
    foreach(octet IN ITEMS "${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}" "${CMAKE_MATCH_3}")
      string(LENGTH "${octet}" digits)
      if(digits GREATER 3 OR octet GREATER 255)
        set(loopback OFF)
      endif()
    endforeach()
  endif()
  if(loopback)
    set(${out_var} "" PARENT_SCOPE)
  else()
    set(${out_var}
        "sends the password and the token in the clear: use https://, or http:// only to this machine (127.0.0.0/8, [::1], localhost) (got \"${url}\")"
        PARENT_SCOPE)
  endif()
endfunction()

# Stops the configure step when a deployment setting cannot be used.
function(station_check_deployment_settings)
  station_base_url_problem("${STATION_API_BASE_URL}" problem)
  if(problem)
    message(FATAL_ERROR "STATION_API_BASE_URL ${problem}")
  endif()
endfunction()
