// Texts made of many pieces, and texts of values asked for again and again:
// the building blocks of long generated texts (a description of a whole
// namespace), kept linear in the number of pieces.
#pragma once

#include "pyapi.hpp"

#include <unordered_map>
#include <utility>

namespace py {

// "".join(parts) for a list of str.
ref join(PyObject* parts);

// A text that grows by many small pieces: it is made by joining, never by
// concatenating it again for each piece (which would cost n^2 for n
// pieces). The pieces are joined a few thousand at a time, while they are
// still in the cache, and those chunks once at the end: a million pieces
// joined all at the end would each be read back from main memory.
class text_builder {
public:
    explicit text_builder(PyObject* first) { append(first); }

    void append(PyObject* piece);
    // The text so far, in chunks (a list of str); join them, or extend a
    // larger list of pieces with them.
    PyObject* chunks();

private:
    static constexpr Py_ssize_t chunk_pieces = 4096;
    void flush();

    ref pending_ = new_list();
    ref chunks_ = new_list();
};

// text_of(value) for values whose text cannot change while one text is
// built, each asked for once: numpy's dtypes, whose text numpy works out in
// Python (several microseconds each) while they repeat, and classes of the
// plain metaclass `type`, whose text is the interpreter's own repr of the
// class. Anything else (other metaclasses, other dtypes, other values) is
// asked every time. Meant to live as long as one text is built.
class unchanging_texts {
public:
    unchanging_texts();
    ref text_of(PyObject* value);

private:
    bool unchanging(PyObject* value);

    ref numpy_dtype_;
    // The type asked about last (held, so its address is not reused): values
    // come in runs of one type.
    ref last_type_;
    bool last_answer_ = false;
    // value -> (the value, held so its address is not reused; its text)
    std::unordered_map<PyObject*, std::pair<ref, ref>> known_;
};

}  // namespace py
