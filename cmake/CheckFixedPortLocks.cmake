# Fails when two test cases that use the fixed ports (brevix's 5077, the
# relay's 8765) could run at once, judged from what CTest itself will apply:
# the tests as `ctest --show-only=json-v1` lists them, after discovery.
#
#   cmake -DCTEST_COMMAND=... -DBUILD_DIR=... -DMANIFEST=... -DLOCK=... -DSELF=...
#         -P CheckFixedPortLocks.cmake
#
# MANIFEST is written by orvant_add_test's registration (OrvantHelpers.cmake):
# every test binary with its file and sources, and those registered with
# FIXED_PORTS. SELF is the name of this check's own test.
#
# The script fails when
#   - a case of a fixed-port binary does not hold LOCK among its resource
#     locks (as when a list of locks was flattened to its first name);
#   - a fixed-port binary has no case CTest knows of (not built, or listed
#     under another file), so nothing about it is proved;
#   - a test does not come from a binary registered with orvant_add_test, so
#     that nobody has said whether it uses the fixed ports;
#   - the sources of a binary not registered with FIXED_PORTS hand a fixed
#     port to a connection or name a constant for one. This catches the usual
#     shape of such a test (start a program, talk to it on its port), not a
#     test that only starts a program which binds its port by default.

cmake_minimum_required(VERSION 3.25)

foreach(variable CTEST_COMMAND BUILD_DIR MANIFEST LOCK SELF)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "CheckFixedPortLocks.cmake needs -D${variable}=...")
  endif()
endforeach()

include("${MANIFEST}")

execute_process(
  COMMAND "${CTEST_COMMAND}" --test-dir "${BUILD_DIR}" --show-only=json-v1
  OUTPUT_VARIABLE json
  ERROR_VARIABLE errors
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "ctest --show-only=json-v1 failed (${result}):\n${errors}")
endif()

set(faults "")

# The registered target of each binary file.
foreach(target IN LISTS test_targets)
  file(REAL_PATH "${binary_${target}}" real)
  set("file_target_${real}" "${target}")
  set(cases_of_${target} 0)
endforeach()

string(JSON tests GET "${json}" tests)
string(JSON count LENGTH "${tests}")
if(count GREATER 0)
  math(EXPR last "${count} - 1")
  foreach(index RANGE ${last})
    string(JSON test GET "${tests}" ${index})
    string(JSON name GET "${test}" name)
    if(name STREQUAL SELF)
      continue()
    endif()

    # Which registered binary the case runs. A binary that is not built is
    # listed by gtest_discover_tests as one test named <target>_NOT_BUILT.
    set(target "")
    string(JSON program ERROR_VARIABLE no_command GET "${test}" command 0)
    if(NOT no_command)
      file(REAL_PATH "${program}" real)
      if(DEFINED "file_target_${real}")
        set(target "${file_target_${real}}")
      endif()
    endif()
    if(target STREQUAL "")
      string(REGEX REPLACE "_NOT_BUILT$" "" unbuilt "${name}")
      if(NOT unbuilt STREQUAL name AND unbuilt IN_LIST test_targets)
        if(unbuilt IN_LIST fixed_port_targets)
          string(APPEND faults "  ${unbuilt} (fixed ports) is not built, so its cases cannot be checked\n")
        endif()
        continue()
      endif()
      string(APPEND faults "  ${name} does not come from a binary registered with orvant_add_test; "
                           "register it there (with FIXED_PORTS if it uses 5077 or 8765)\n")
      continue()
    endif()
    math(EXPR cases_of_${target} "${cases_of_${target}} + 1")
    if(NOT target IN_LIST fixed_port_targets)
      continue()
    endif()

    # The resource locks CTest will apply to this case.
    set(locks "")
    string(JSON property_count ERROR_VARIABLE no_properties LENGTH "${test}" properties)
    if(NOT no_properties AND property_count GREATER 0)
      math(EXPR last_property "${property_count} - 1")
      foreach(property_index RANGE ${last_property})
        string(JSON property_name GET "${test}" properties ${property_index} name)
        if(property_name STREQUAL "RESOURCE_LOCK")
          string(JSON lock_count LENGTH "${test}" properties ${property_index} value)
          if(lock_count GREATER 0)
            math(EXPR last_lock "${lock_count} - 1")
            foreach(lock_index RANGE ${last_lock})
              string(JSON lock GET "${test}" properties ${property_index} value ${lock_index})
              list(APPEND locks "${lock}")
            endforeach()
          endif()
        endif()
      endforeach()
    endif()
    if(NOT LOCK IN_LIST locks)
      if(locks STREQUAL "")
        set(held "no lock")
      else()
        list(JOIN locks ", " held)
        set(held "only ${held}")
      endif()
      string(APPEND faults "  ${name} (${target}) uses the fixed ports but holds ${held}, not ${LOCK}\n")
    endif()
  endforeach()
endif()

foreach(target IN LISTS fixed_port_targets)
  if(cases_of_${target} EQUAL 0)
    string(APPEND faults "  ${target} (fixed ports) has no case that CTest knows of\n")
  endif()
endforeach()

# A fixed port handed to a connection (connect..., ...Client(...)) within one
# statement, or a constant that names one. Comments are left out. (The
# patterns hold semicolons, so they are kept apart rather than in a list.)
set(port "(5077|8765|k(Default|Relay|Engine)Port)[^0-9A-Za-z_]")
set(connection_pattern "(connect|Client)[^;{}]*\\(([^;{}]*[^0-9A-Za-z_])?${port}")
set(constant_pattern "=[ \t]*(5077|8765)[ \t]*;")
foreach(target IN LISTS test_targets)
  if(target IN_LIST fixed_port_targets)
    continue()
  endif()
  foreach(source IN LISTS sources_${target})
    if(NOT EXISTS "${source}")
      continue()
    endif()
    file(READ "${source}" text)
    string(REGEX REPLACE "//[^\n]*" "" text "${text}")
    foreach(pattern_name connection_pattern constant_pattern)
      string(REGEX MATCH "${${pattern_name}}" found "${text}")
      if(NOT found STREQUAL "")
        string(REGEX REPLACE "[ \t\n]+" " " found "${found}")
        string(APPEND faults "  ${target} is not registered with FIXED_PORTS, yet ${source} uses a fixed port: "
                             "${found}\n")
        break()
      endif()
    endforeach()
  endforeach()
endforeach()

if(NOT faults STREQUAL "")
  message(FATAL_ERROR "Test cases that use the fixed ports 5077 and 8765 could run at once:\n${faults}"
                      "Register such a test binary with FIXED_PORTS in its orvant_add_test call.")
endif()
message(STATUS "Every case of ${fixed_port_targets} holds ${LOCK}.")
