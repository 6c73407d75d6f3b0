// Thread-checker settings of the programs that link the HTTP library.
//
// The distribution's HTTP library is not built with the thread checker, so
// the checker cannot see the synchronisation inside it. The library keeps
// function-local statics (the request parser's table of methods) that the
// first worker to parse a request builds; the C++ run time makes that safe,
// but the later workers read them through the compiler's inline guard test,
// which the checker does not see in code it did not instrument. It then reports a race between two workers on the
// table's strings and halt_on_error ends the server. Reports whose stacks
// pass through the library are left out; races in this project's own code
// are still reported.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() { return "race:libcpp-httplib.so\n"; }
#endif
