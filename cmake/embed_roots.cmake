# Turns the Mozilla root bundle into a C++ source file, one string literal per
# certificate, so the agent trusts exactly these roots and never reads the
# system's certificate store at run time.
# Inputs: ROOTS_DIR (folder of *.crt), OUTPUT (file to write).
file(GLOB certs "${ROOTS_DIR}/*.crt")
list(SORT certs)
list(LENGTH certs count)
if(count EQUAL 0)
  message(FATAL_ERROR "no root certificates found in ${ROOTS_DIR}")
endif()
set(body "// Generated at build time from the system's Mozilla root bundle.\n")
string(APPEND body "#include \"tls_roots.h\"\n\nnamespace tls_roots {\n\n")
string(APPEND body "const std::vector<std::string_view>& builtin() {\n")
string(APPEND body "  static const std::vector<std::string_view> roots = {\n")
foreach(cert IN LISTS certs)
  file(READ "${cert}" pem)
  string(APPEND body "      R\"PEM(${pem})PEM\",\n")
endforeach()
string(APPEND body "  };\n  return roots;\n}\n\n}  // namespace tls_roots\n")
file(WRITE "${OUTPUT}.new" "${body}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
