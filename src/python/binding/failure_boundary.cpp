#include "failure_boundary.hpp"

#include <cstdio>
#include <string>

namespace velk::python {

void report_unexpected_failure(const char* text) noexcept {
    try {
        // A library failure carries no source location of ours; name the boundary instead.
        const std::string report =
            std::string("velk: native failure caught at the Python boundary:\n") + text + "\n";
        std::fputs(report.c_str(), stderr);
    } catch (...) {
        std::fputs("velk: native failure caught at the Python boundary\n", stderr);
    }
}

void set_memory_error(const char* text) noexcept {
    PyErr_SetString(PyExc_MemoryError, text);
}

} // namespace velk::python
