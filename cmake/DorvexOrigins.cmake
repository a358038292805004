# An origin is scheme://host[:port] with no path and no trailing slash.
function(dorvex_check_origin var)
  set(value "${${var}}")
  if(NOT value MATCHES "^https?://[A-Za-z0-9.-]+(:[0-9]+)?$")
    message(FATAL_ERROR "${var} must be an http or https origin without a path or trailing slash, got '${value}'")
  endif()
endfunction()
