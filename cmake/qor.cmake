# qor_package(NAME name [ALIAS ns::name] SRCS ... DEPS ... PRIVATE_DEPS ...
#             TESTS ... PGTESTS ... TEST_DEPS ...)
# One static library per package; unit tests (*_test.cpp) form one binary and database
# tests (*_pgtest.cpp) another, so the unit binary never needs PostgreSQL.
set(QOR_PCH_HEADERS
    <algorithm> <chrono> <cstdint> <expected> <functional> <map> <memory> <optional>
    <string> <string_view> <unordered_map> <utility> <variant> <vector>)

add_library(qor_pch_anchor STATIC ${CMAKE_CURRENT_LIST_DIR}/pch_anchor.cpp)
target_precompile_headers(qor_pch_anchor PRIVATE ${QOR_PCH_HEADERS})

# Test files spend most of their parse time in GoogleTest and GoogleMock; linking the
# anchor to them gives it the same definitions as the test binaries that reuse it.
add_library(qor_test_pch_anchor STATIC ${CMAKE_CURRENT_LIST_DIR}/pch_anchor.cpp)
target_link_libraries(qor_test_pch_anchor PRIVATE GTest::gtest GTest::gmock)
target_precompile_headers(qor_test_pch_anchor PRIVATE
                          ${QOR_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

function(qor_package)
  cmake_parse_arguments(P "" "NAME;ALIAS" "SRCS;DEPS;PRIVATE_DEPS;TESTS;PGTESTS;TEST_DEPS" ${ARGN})
  add_library(${P_NAME} STATIC ${P_SRCS})
  if(P_ALIAS)
    add_library(${P_ALIAS} ALIAS ${P_NAME})
  endif()
  target_include_directories(${P_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${P_NAME} PUBLIC ${P_DEPS} PRIVATE ${P_PRIVATE_DEPS})
  target_precompile_headers(${P_NAME} REUSE_FROM qor_pch_anchor)
  if(QOR_FUZZ)
    return()
  endif()
  if(P_TESTS)
    qor_test_binary(${P_NAME}_test "${P_TESTS}" "${P_NAME};${P_TEST_DEPS}" "unit")
  endif()
  if(P_PGTESTS)
    qor_test_binary(${P_NAME}_pgtest "${P_PGTESTS}" "${P_NAME};${P_TEST_DEPS};qor_testkit_pg" "pg")
  endif()
endfunction()

# qor_test_binary(target sources deps label): a GoogleTest binary, discovered at test time.
function(qor_test_binary target sources deps label)
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${deps} GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${target} REUSE_FROM qor_test_pch_anchor)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS ${label}
                       DISCOVERY_TIMEOUT 60)
endfunction()

# qor_node_test(NAME name DIR dir TESTS file.mjs ... [ENVIRONMENT VAR=value ...]):
# Node test files run by Node's test runner in dir, whose
# package-lock.json scripts/setup installs. Skipped with a message where node is absent.
function(qor_node_test)
  cmake_parse_arguments(N "" "NAME;DIR" "TESTS;ENVIRONMENT" ${ARGN})
  add_test(NAME ${N_NAME}
           COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/node_test.sh ${N_DIR} ${N_TESTS})
  set_tests_properties(${N_NAME} PROPERTIES LABELS node SKIP_RETURN_CODE 77 TIMEOUT 240
                       ENVIRONMENT "${N_ENVIRONMENT}")
endfunction()
