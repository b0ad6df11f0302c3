/*
 * Builds long texts in two levels and remembers texts that repeat. Appended pieces gather in a
 * pending list, which is joined into one chunk when it fills up or when the chunks are asked for.
 * Separately, a cache keyed by object identity answers repeated requests for a value's text.
 */
#include "text.hpp"

namespace py {

ref join(PyObject* parts) { return require(PyUnicode_Join(interned(""), parts)); }

void text_builder::append(PyObject* piece) {
    list_append(pending_, piece);
    // With 10,000 pieces, two chunks of 4096 are made on the way and 1,808 pieces wait for
    // chunks() to flush them.
    if (PyList_Size(pending_) >= chunk_pieces) flush();
}

PyObject* text_builder::chunks() {
    flush();
    return chunks_;
}

void text_builder::flush() {
    const Py_ssize_t pieces = PyList_Size(pending_);
    if (pieces == 0) return;
    ref chunk = join(pending_);
    list_append(chunks_, chunk);
    // Empties the list in place for reuse, only after its chunk is stored.
    require(PyList_SetSlice(pending_, 0, pieces, nullptr));
}

unchanging_texts::unchanging_texts() {
    // Only a numpy that is loaded already: nothing is imported for this.
    PyObject* loaded = PyImport_GetModuleDict();                                    // borrowed
    PyObject* numpy = loaded ? PyDict_GetItem(loaded, interned("numpy")) : nullptr;  // borrowed
    if (!numpy) return;
    ref dtype = ref::steal(PyObject_GetAttr(numpy, interned("dtype")));
    if (!dtype) {
        // A numpy without dtype counts as no numpy, so the pending AttributeError must not outlive
        // this constructor.
        PyErr_Clear();
        return;
    }
    if (PyType_Check(dtype)) numpy_dtype_ = std::move(dtype);
}

ref unchanging_texts::text_of(PyObject* value) {
    auto found = known_.find(value);
    if (found != known_.end()) return found->second.second.copy();
    if (!unchanging(value)) return py::text_of(value);
    ref text = py::text_of(value);
    known_.emplace(value, std::make_pair(ref::borrow(value), text.copy()));
    return text;
}

bool unchanging_texts::unchanging(PyObject* value) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    if (type == reinterpret_cast<PyObject*>(&PyType_Type)) return true;
    if (!numpy_dtype_) return false;
    if (type == last_type_) return last_answer_;
    last_type_ = ref::borrow(type);
    last_answer_ = PyType_IsSubtype(Py_TYPE(value), reinterpret_cast<PyTypeObject*>(numpy_dtype_.get()));
    return last_answer_;
}

}  // namespace py
