# cmake -DIN=routes.json -DOUT=file.cpp -P embed_routes.cmake
# Writes a .cpp that holds the agent route table as a raw string literal, so that the table
# stays a plain JSON file and the program needs no data directory.
file(READ ${IN} text)
string(FIND "${text}" ")qorjson\"" bad)
if(NOT bad EQUAL -1)
  message(FATAL_ERROR "${IN} contains the raw string delimiter")
endif()
set(body "// Generated from services/keelhouse/internal/agentproxy/routes.json; do not edit.\n")
string(APPEND body "#include \"services/keelhouse/internal/agentproxy/internal/embedded_routes.hpp\"\n\n")
string(APPEND body "namespace keelhouse::agentproxy::internal {\n\n")
string(APPEND body "std::string_view EmbeddedRoutesJson() {\n")
string(APPEND body "  return R\"qorjson(${text})qorjson\";\n}\n\n")
string(APPEND body "}  // namespace keelhouse::agentproxy::internal\n")
file(WRITE ${OUT}.tmp "${body}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
