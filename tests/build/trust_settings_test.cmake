# Configures the project in scratch build folders and checks which trust
# settings it accepts: without a command signer pin or a built-in release a
# configure stops with a message naming the missing setting, unless the test
# keys were opted into; given both, the build compiles in the given pin.
#   cmake -DSOURCE=... -DWORK=... -DGENERATOR=... -DCXX=... -P trust_settings_test.cmake
cmake_minimum_required(VERSION 3.25)
foreach(v SOURCE WORK GENERATOR CXX)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "trust_settings_test: ${v} is not set")
  endif()
endforeach()

# A pin that is not the test signer's, and built-in release constants that
# are not the stand-in's.
set(pin 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef)
set(digest fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210)
set(publisher 0011223344556677889900112233445566778899)

# name | expected: FAIL or OK | text the output must hold | settings (spaced)
set(cases
  "no-settings|FAIL|No command signer pin: set DRAVIX_COMMAND_SIGNER_PIN|"
  "explicit-off|FAIL|No command signer pin: set DRAVIX_COMMAND_SIGNER_PIN|-DDRAVIX_TEST_KEYS=OFF"
  "pin-only|FAIL|No built-in release: set DRAVIX_BUILTIN_RELEASE_SHA256|-DDRAVIX_COMMAND_SIGNER_PIN=${pin}"
  "product|OK|Command signer pin: ${pin}|-DDRAVIX_COMMAND_SIGNER_PIN=${pin} -DDRAVIX_BUILTIN_RELEASE_SHA256=${digest} -DDRAVIX_BUILTIN_RELEASE_PUBLISHER=${publisher}"
)

set(failures 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 expect)
  list(GET fields 2 text)
  list(GET fields 3 settings)
  separate_arguments(settings UNIX_COMMAND "${settings}")
  set(dir ${WORK}/${name})
  file(REMOVE_RECURSE ${dir})
  # Configure only the portable libraries, no tests and no benches: the
  # trust settings are all decided there.
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${dir} -G ${GENERATOR}
      -DCMAKE_CXX_COMPILER=${CXX} -DDRAVIX_PORTABLE_ONLY=ON -DDRAVIX_BUILD_TESTS=OFF
      -DDRAVIX_BUILD_BENCH=OFF ${settings}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(all "${out}${err}")
  string(REGEX REPLACE "[ \t\r\n]+" " " flat "${all}")
  set(problem "")
  if(expect STREQUAL "FAIL" AND rc EQUAL 0)
    set(problem "configure succeeded")
  elseif(expect STREQUAL "OK" AND NOT rc EQUAL 0)
    set(problem "configure failed")
  endif()
  string(FIND "${flat}" "${text}" at)
  if(at EQUAL -1)
    string(APPEND problem " (missing \"${text}\")")
  endif()
  if(expect STREQUAL "OK" AND problem STREQUAL "")
    file(READ ${dir}/generated/dravix/command_signer_pin.h header)
    string(FIND "${header}" "\"${pin}\"" at)
    if(at EQUAL -1)
      set(problem "the generated pin header does not hold the given pin")
    endif()
    string(FIND "${flat}" "tests/keys" at)
    if(NOT at EQUAL -1)
      set(problem "the product configure mentions the test keys")
    endif()
  endif()
  if(problem STREQUAL "")
    message(STATUS "${name}: ok")
    file(REMOVE_RECURSE ${dir})
  else()
    message(SEND_ERROR "${name}: ${problem}\n${all}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} trust setting case(s) failed")
endif()
