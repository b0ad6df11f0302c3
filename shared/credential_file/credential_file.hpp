// Reading and writing the credential file.
#pragma once

#include "pyapi.hpp"

namespace credentials {

// Replaces the file at `path` with `json.dump(data, file)`, atomically: the
// text goes to an owner-only (0600, or a DACL for the user alone) temporary
// file in the same folder, is flushed and synced, then renamed over `path`.
// On any failure the temporary file is removed and the previous file stays
// as it was. The writer holds a lock on its temporary file until the
// rename; after the rename it removes the temporary files of `path` that no
// writer holds (left by a killed one). `os`, `json` and `open` are looked up
// through `frame`, so the module's globals are honoured.
void write_file(const py::call_frame& frame, PyObject* path, PyObject* data);

// `json.load` of the file opened with `open(path, "r")`; the file is closed
// whatever happens. `open` and `json` are looked up through `frame`.
py::ref read_file(const py::call_frame& frame, PyObject* path);

// What both modules of the `validation` folder do once their imports are
// bound: silence every warning of the process from then on (on purpose: the
// notebook should show the assistant's messages only), through the module's
// `warnings` global, and bind `secret_file_path`, the credential file they
// share, computed from the module's own `__file__` through its `os` global.
void prepare_module(PyObject* module);

}  // namespace credentials
