// What the sanitizers are told in the sanitizer builds of the program and the tests: reports from
// inside the libraries are not the project's to fix.
extern "C" {

// Memory the libraries keep for the life of the process, by design or by their own leaks.
const char* __lsan_default_suppressions() {
    return
        // fontconfig keeps its configuration (SVG text).
        "leak:libfontconfig.so\n"
        // x265, libheif's HEVC encoder, which the tests use to make HEIC files.
        "leak:libx265.so\n";
}

// Undefined behaviour stops the run at once, with a stack trace.
const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

}  // extern "C"
