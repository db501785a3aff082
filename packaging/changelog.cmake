# Reads the packages' history, a changelog in Debian's format (see
# deb-changelog(5)), newest entry first:
#
#   trvx-notify (VERSION) DISTRIBUTION; urgency=medium
#
#     * A change, whose text may go on
#       on further lines indented by four spaces.
#
#    -- NAME <ADDRESS>  Thu, 17 Dec 2026 12:00:00 +0000

# Calls out when the newest entry is not for VERSION: every release of the
# packages gets its entry.
function(trvx_check_changelog changelog version)
  file(STRINGS "${changelog}" first LIMIT_COUNT 1)
  if(NOT first MATCHES "^[a-z0-9.+-]+ \\(([^)]+)\\) ")
    message(FATAL_ERROR "${changelog}: the first line is no changelog entry's: ${first}")
  endif()
  if(NOT CMAKE_MATCH_1 STREQUAL version)
    message(FATAL_ERROR "${changelog}: the newest entry is for ${CMAKE_MATCH_1}, the packages "
                        "are ${version}: add an entry for ${version} to packaging/changelog.in")
  endif()
endfunction()

# Writes the same history as the body of an .rpm's %changelog:
#
#   * Thu Dec 17 2026 NAME <ADDRESS> - VERSION
#   - A change, whose text may go on
#     on further lines.
function(trvx_rpm_changelog changelog output)
  file(READ "${changelog}" text)
  set(rpm "")
  set(version "")
  set(items "")
  while(NOT text STREQUAL "")
    string(FIND "${text}" "\n" end)
    if(end EQUAL -1)
      set(line "${text}")
      set(text "")
    else()
      string(SUBSTRING "${text}" 0 ${end} line)
      math(EXPR end "${end} + 1")
      string(SUBSTRING "${text}" ${end} -1 text)
    endif()
    if("${line}" MATCHES "^[a-z0-9.+-]+ \\(([^)]+)\\) ")
      set(version "${CMAKE_MATCH_1}")
      set(items "")
    elseif("${line}" MATCHES "^  \\* (.+)$")
      string(APPEND items "- ${CMAKE_MATCH_1}\n")
    elseif("${line}" MATCHES "^    (.+)$")
      string(APPEND items "  ${CMAKE_MATCH_1}\n")
    elseif("${line}" MATCHES
           "^ -- (.+)  ([A-Z][a-z][a-z]), +([0-9]+) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
      if(version STREQUAL "" OR items STREQUAL "")
        message(FATAL_ERROR "${changelog}: an entry without its first line or its changes")
      endif()
      string(APPEND rpm "* ${CMAKE_MATCH_2} ${CMAKE_MATCH_4} ${CMAKE_MATCH_3} ${CMAKE_MATCH_5} "
                        "${CMAKE_MATCH_1} - ${version}\n${items}\n")
      set(version "")
    elseif(NOT "${line}" MATCHES "^ *$")
      message(FATAL_ERROR "${changelog}: line not understood: ${line}")
    endif()
  endwhile()
  if(rpm STREQUAL "" OR NOT version STREQUAL "")
    message(FATAL_ERROR "${changelog}: no complete entry")
  endif()
  string(STRIP "${rpm}" rpm)
  file(WRITE "${output}" "${rpm}\n")
endfunction()

# Sets OUT to the time of the newest entry, in seconds since 1970 (UTC): the
# SOURCE_DATE_EPOCH of a build that is given none.
function(trvx_changelog_epoch changelog out)
  file(STRINGS "${changelog}" trailers REGEX "^ -- ")
  list(GET trailers 0 newest)
  if(NOT newest MATCHES "^ -- .+  ([A-Z][a-z][a-z], +[0-9]+ [A-Z][a-z][a-z] [0-9]+ [0-9:]+ [-+][0-9]+)$")
    message(FATAL_ERROR "${changelog}: no date in the newest entry's last line: ${newest}")
  endif()
  execute_process(COMMAND date -u -d "${CMAKE_MATCH_1}" +%s
    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(${out} "${epoch}" PARENT_SCOPE)
endfunction()
