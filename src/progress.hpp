// The live line of notebook_aide while an engine request is out.
//
// A `progress_line` lives for the duration of one request: from the moment
// it is made until it is destroyed (the answer came, the call raised or was
// interrupted) the asking cell shows one line, "corvane: <stage> · <n> s",
// with a Stop button, updated from a watcher thread. It is shown only inside
// a notebook kernel; elsewhere the object does nothing.
#pragma once

#include "pyapi.hpp"

namespace progress {

class progress_line {
public:
    // A line under the asking cell, shown through the module's `display`
    // under a display id of its own.
    explicit progress_line(const py::call_frame& frame);
    // A line inside `box` (a widget box, the panel's), in an Output widget
    // added to its children for the duration.
    progress_line(const py::call_frame& frame, PyObject* box);
    // Ends the watcher and takes the line away; an exception on its way to
    // the caller is kept as it was.
    ~progress_line();

    progress_line(const progress_line&) = delete;
    progress_line& operator=(const progress_line&) = delete;

    // Whether a line is being kept for the request running now (the panel's
    // keeps the cell's from starting a second one for the same request).
    static bool running();

private:
    void start(const py::call_frame& frame, PyObject* box);
    void finish() noexcept;

    py::ref state_;               // shared with the watcher threads; null when not shown
    PyObject* module_ = nullptr;  // the module whose `display` shows the line
};

}  // namespace progress
