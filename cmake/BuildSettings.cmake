# Build settings: addresses of the provider's services and the published digests.
# Every default is empty, which takes the client's own "not configured" paths, so that
# nothing reaches outside unless a build is given real values.
set(TAMRI_ACCOUNT_API_ENDPOINT "" CACHE STRING "Account-service endpoint (https URL with path / and query from=desktop)")
set(TAMRI_DOWNLOAD_PREFIX "" CACHE STRING "Download-server prefix that the resource version and paths follow")
set(TAMRI_SINGBOX_SHA256 "" CACHE STRING "Published sing-box digests, as PLATFORMKEY=HEX entries separated by semicolons")
set(TAMRI_AVATAR_BASE_URL "" CACHE STRING "Avatar service base address")
set(TAMRI_SS2022_KEY_MATERIAL "" CACHE STRING "Shadowsocks-2022 key material")
set(TAMRI_LATENCY_PROBE_URL "" CACHE STRING "URL used by sing-box delay tests")
set(TAMRI_WEBSITE_URL "" CACHE STRING "Provider website address used by the page")
set(TAMRI_TAG_PICTURE_HOST "" CACHE STRING "Address prefix of node tag pictures")

function(tamri_cxx_escape out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

set(TAMRI_SHA256_ENTRIES "")
foreach(entry IN LISTS TAMRI_SINGBOX_SHA256)
  string(FIND "${entry}" "=" eq)
  if(eq GREATER 0)
    string(SUBSTRING "${entry}" 0 ${eq} key)
    math(EXPR start "${eq} + 1")
    string(SUBSTRING "${entry}" ${start} -1 hex)
    string(APPEND TAMRI_SHA256_ENTRIES "        {\"${key}\", \"${hex}\"},\n")
  endif()
endforeach()

foreach(name ACCOUNT_API_ENDPOINT DOWNLOAD_PREFIX AVATAR_BASE_URL SS2022_KEY_MATERIAL LATENCY_PROBE_URL WEBSITE_URL TAG_PICTURE_HOST)
  tamri_cxx_escape(TAMRI_ESCAPED_${name} "${TAMRI_${name}}")
endforeach()

set(TAMRI_BUILD_SETTINGS_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/generated/build_settings_defaults.cpp)
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings_defaults.cpp.in ${TAMRI_BUILD_SETTINGS_SOURCE} @ONLY)

# One constants file that the page build and the content security policy both read.
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_constants.json.in
  ${CMAKE_CURRENT_BINARY_DIR}/generated/build_constants.json @ONLY)
