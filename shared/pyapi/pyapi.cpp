#include "pyapi.hpp"

#include <cstring>
#include <new>
#include <stdexcept>
#include <unordered_map>

namespace py {

void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw error_already_set{};
}

void raise_from_current(PyObject* type, const std::string& message) {
    PyObject *cause_type = nullptr, *cause = nullptr, *cause_tb = nullptr;
    PyErr_Fetch(&cause_type, &cause, &cause_tb);
    PyErr_NormalizeException(&cause_type, &cause, &cause_tb);
    if (cause && cause_tb) PyException_SetTraceback(cause, cause_tb);
    Py_XDECREF(cause_type);
    Py_XDECREF(cause_tb);
    PyErr_SetString(type, message.c_str());
    PyObject *outer_type = nullptr, *outer = nullptr, *outer_tb = nullptr;
    PyErr_Fetch(&outer_type, &outer, &outer_tb);
    PyErr_NormalizeException(&outer_type, &outer, &outer_tb);
    if (cause) {
        PyException_SetContext(outer, new_ref(cause));
        PyException_SetCause(outer, cause);  // steals
    }
    PyErr_Restore(outer_type, outer, outer_tb);
    throw error_already_set{};
}

void raise_object(PyObject* exception) {
    if (PyExceptionInstance_Check(exception))
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception);
    else
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    throw error_already_set{};
}

// ---- values ------------------------------------------------------------------
PyObject* interned(const char* text) {
    // One object per distinct text, owned here for good; the texts are the
    // names and keys written in the modules, a small fixed set. The first map
    // goes by the address of the text (a literal's address never changes) and
    // is checked by content, so a text in a buffer that is later reused still
    // gets the right object. Only touched with the GIL held.
    struct seen {
        const char* text;
        PyObject* value;
    };
    static auto* by_text = new std::unordered_map<std::string, PyObject*>();
    static auto* by_address = new std::unordered_map<const char*, seen>();
    auto hit = by_address->find(text);
    if (hit != by_address->end() && std::strcmp(hit->second.text, text) == 0) return hit->second.value;
    auto known = by_text->find(text);
    if (known == by_text->end()) {
        PyObject* value = PyUnicode_InternFromString(text);
        if (!value) throw error_already_set{};
        known = by_text->emplace(text, value).first;
    }
    // Addresses of short-lived buffers would pile up: start the index afresh.
    if (by_address->size() >= 4096) by_address->clear();
    (*by_address)[text] = seen{known->first.c_str(), known->second};
    return known->second;
}

ref none() { return ref::borrow(Py_None); }
ref boolean(bool value) { return ref::borrow(value ? Py_True : Py_False); }
ref integer(long value) { return require(PyLong_FromLong(value)); }
ref real(double value) { return require(PyFloat_FromDouble(value)); }
ref str(std::string_view utf8) {
    return require(PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size())));
}
ref bytes(std::string_view data) {
    return require(PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size())));
}

namespace {
// A conversion's result, unless it failed (-1 with an exception set, which is
// cleared).
template <class Number>
bool converted(Number value, Number& out) {
    if (value == static_cast<Number>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    out = value;
    return true;
}
}  // namespace
bool as_double(PyObject* o, double& out) {
    if (!PyFloat_Check(o) && !(PyLong_Check(o) && !PyBool_Check(o))) return false;
    return converted(PyFloat_AsDouble(o), out);
}
bool as_long(PyObject* o, long& out) { return PyLong_CheckExact(o) && converted(PyLong_AsLong(o), out); }
void forget_error() noexcept { PyErr_Clear(); }

ref tuple(std::initializer_list<operand> items) {
    ref t = require(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (const operand& item : items) PyTuple_SetItem(t, i++, new_ref(item));
    return t;
}
ref tuple_of(const std::vector<PyObject*>& items) {
    ref t = require(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (PyObject* item : items) PyTuple_SetItem(t, i++, new_ref(item));
    return t;
}
ref list(std::initializer_list<operand> items) {
    ref l = require(PyList_New(0));
    for (const operand& item : items) require(PyList_Append(l, item));
    return l;
}
ref new_list() { return require(PyList_New(0)); }
ref new_dict() { return require(PyDict_New()); }

std::string utf8(PyObject* text) {
    ref encoded = require(PyUnicode_AsUTF8String(text));
    return bytes_data(encoded);
}
std::string bytes_data(PyObject* b) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    require(PyBytes_AsStringAndSize(b, &data, &size));
    return std::string(data, static_cast<std::size_t>(size));
}

bool is_exact_str(PyObject* o) noexcept { return PyUnicode_CheckExact(o); }
bool is_exact_dict(PyObject* o) noexcept { return PyDict_CheckExact(o); }
bool is_none(PyObject* o) noexcept { return o == Py_None; }
bool truth(PyObject* o) { return require(PyObject_IsTrue(o)) == 1; }
bool equals(PyObject* a, PyObject* b) { return require(PyObject_RichCompareBool(a, b, Py_EQ)) == 1; }
bool equals(PyObject* a, const char* text) { return equals(a, interned(text)); }
bool equals(PyObject* a, long value) {
    ref number = integer(value);
    return equals(a, number);
}
bool contains(PyObject* container, PyObject* item) {
    return require(PySequence_Contains(container, item)) == 1;
}

ref format(PyObject* o) { return require(PyObject_Format(o, interned(""))); }
ref text_of(PyObject* o) { return is_exact_str(o) ? ref::borrow(o) : format(o); }
ref concat(std::initializer_list<operand> parts) {
    // Joined in one allocation when every part is a str; otherwise part by
    // part, so a part of another type fails the way `"" + a + b` would.
    bool all_text = parts.size() > 2;
    for (const operand& part : parts) all_text = all_text && PyUnicode_Check(part.get());
    if (all_text) {
        ref items = tuple(parts);
        return require(PyUnicode_Join(interned(""), items));
    }
    ref result = str("");
    for (const operand& part : parts) result = require(PyUnicode_Concat(result, part));
    return result;
}

// ---- attributes, items, calls ------------------------------------------------
ref getattr(const operand& o, const char* name) { return require(PyObject_GetAttr(o, interned(name))); }
void setattr(PyObject* o, const char* name, const operand& value) {
    require(PyObject_SetAttr(o, interned(name), value));
}
ref getitem(PyObject* o, PyObject* key) { return require(PyObject_GetItem(o, key)); }
ref getitem(PyObject* o, const char* key) { return getitem(o, interned(key)); }
void setitem(PyObject* o, PyObject* key, const operand& value) { require(PyObject_SetItem(o, key, value)); }
void list_append(PyObject* l, PyObject* item) { require(PyList_Append(l, item)); }
void list_extend(PyObject* l, PyObject* more) {
    const Py_ssize_t end = PyList_Size(l);
    require(PyList_SetSlice(l, end, end, more));
}

ref call(PyObject* callable, std::initializer_list<operand> args,
         std::initializer_list<kwarg> kwargs) {
    ref positional = tuple(args);
    ref keywords;
    if (kwargs.size() != 0) {
        keywords = new_dict();
        for (const kwarg& kw : kwargs) keywords[kw.name] = kw.value;
    }
    return require(PyObject_Call(callable, positional, keywords));
}
ref call_method(PyObject* o, const char* name, std::initializer_list<operand> args,
                std::initializer_list<kwarg> kwargs) {
    ref method = getattr(o, name);
    return call(method, args, kwargs);
}

void cleanup_call(PyObject* o, const char* name, std::initializer_list<operand> args) noexcept {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    try {
        call_method(o, name, args);
    } catch (...) {
        PyErr_Clear();
    }
    PyErr_Restore(type, value, traceback);
}

ref type_name(PyObject* type) {
    // `type.__dict__["__name__"].__get__`, taken once: the built-in type and
    // its descriptors cannot be changed by Python code. The getter gives the
    // name the class was made with (or renamed to through `type`'s own
    // setter, which takes only str) for a class, and the last part of the
    // C-level name for a built-in type.
    static PyObject* getter = [] {
        ref type_dict = getattr(reinterpret_cast<PyObject*>(&PyType_Type), "__dict__");
        ref descriptor = type_dict["__name__"];
        return getattr(descriptor, "__get__").release();
    }();
    ref name = call(getter, {type});
    if (!PyUnicode_Check(name)) raise(PyExc_SystemError, "a type's name is not a str");
    return name;
}
ref type_name_of(PyObject* o) { return type_name(reinterpret_cast<PyObject*>(Py_TYPE(o))); }

namespace {

// Whether the type defines __iter__ (tp_iter). The slot of a static type can
// be read from 3.10 on only; before, only heap types (every class made by a
// class statement) tell, and a static type counts as having none.
bool has_iter_slot(PyTypeObject* type) {
    const bool heap = (PyType_GetFlags(type) & Py_TPFLAGS_HEAPTYPE) != 0;
    if (!heap && runtime_minor_version() < 10) return false;
    return PyType_GetSlot(type, Py_tp_iter) != nullptr;
}

}  // namespace

std::vector<ref> unpack(PyObject* value, std::size_t n) {
    // A tuple of the right length iterates to its items, and nothing can
    // change that: take them as they are.
    if (PyTuple_CheckExact(value) && static_cast<std::size_t>(PyTuple_Size(value)) == n) {
        std::vector<ref> items;
        items.reserve(n);
        for (std::size_t i = 0; i < n; ++i)
            items.push_back(ref::borrow(PyTuple_GetItem(value, static_cast<Py_ssize_t>(i))));
        return items;
    }
    PyObject* iterator_object = PyObject_GetIter(value);
    if (!iterator_object) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw error_already_set{};
        // Only a value with no way to iterate gets the interpreter's message;
        // a TypeError from the value's own __iter__ reaches the caller as it
        // was raised. The error is set aside while the type is looked at.
        pending_error error;
        if (has_iter_slot(Py_TYPE(value)) || PySequence_Check(value)) {
            error.restore();
            throw error_already_set{};
        }
        ref name = type_name_of(value);
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200U object", name.get());
        throw error_already_set{};
    }
    std::vector<ref> items;
    for (PyObject* item : iteration(ref::steal(iterator_object))) {
        if (items.size() == n) {
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
            throw error_already_set{};
        }
        items.push_back(ref::borrow(item));
    }
    if (items.size() < n) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n, items.size());
        throw error_already_set{};
    }
    return items;
}

iteration iterate(PyObject* iterable) { return iteration(require(PyObject_GetIter(iterable))); }

ref import(const char* dotted_name) { return require(PyImport_ImportModule(dotted_name)); }
ref import_from(const char* module, const char* name) {
    // What `from module import name` does: import the module, then take the
    // attribute, or else the submodule of that name.
    ref fromlist = tuple({str(name).get()});
    ref m = require(PyImport_ImportModuleLevel(module, nullptr, nullptr, fromlist, 0));
    PyObject* found = PyObject_GetAttrString(m, name);
    if (found) return ref::steal(found);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw error_already_set{};
    PyErr_Clear();
    std::string full = std::string(module) + "." + name;
    return import(full.c_str());
}
ref builtin(const char* name) {
    ref builtins = import("builtins");
    return getattr(builtins, name);
}

pending_error::pending_error() {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback && value) PyException_SetTraceback(value, traceback);
    type_ = ref::steal(type);
    value_ = ref::steal(value);
    traceback_ = ref::steal(traceback);
}
bool pending_error::matches(PyObject* exception_class) const {
    return type_ && PyErr_GivenExceptionMatches(type_, exception_class);
}
void pending_error::restore() {
    PyErr_Restore(type_.release(), value_.release(), traceback_.release());
}

int runtime_minor_version() {
    static int minor = [] {
        ref sys = import("sys");
        ref info = getattr(sys, "version_info");
        ref m = info[1];
        return static_cast<int>(PyLong_AsLong(m));
    }();
    return minor;
}

ref value::make() const {
    switch (k) {
        case kind::none: return none();
        case kind::boolean: return boolean(number != 0);
        case kind::integer: return integer(number);
        case kind::text: return str(text);
    }
    return none();
}

// ---- call frames -------------------------------------------------------------
ref call_frame::global(const char* name) const {
    PyObject* globals = PyModule_GetDict(module_);  // borrowed
    if (!globals) throw error_already_set{};
    PyObject* found = PyDict_GetItem(globals, interned(name));  // borrowed, no error
    if (found) return ref::borrow(found);
    ref builtins = import("builtins");
    found = PyObject_GetAttrString(builtins, name);
    if (found) return ref::steal(found);
    PyErr_Clear();
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw error_already_set{};
}
void call_frame::set_global(const char* name, PyObject* value) const {
    require(PyObject_SetAttrString(module_, name, value));
}
void call_frame::print_text(const char* text) const {
    ref line = str(text);
    print({line});
}
ref call_frame::call_global(const char* name, std::initializer_list<operand> args,
                            std::initializer_list<kwarg> kwargs) const {
    ref f = global(name);
    return call(f, args, kwargs);
}
void call_frame::print(std::initializer_list<operand> args) const {
    ref print_fn = global("print");
    call(print_fn, args);
}

// ---- modules -------------------------------------------------------------------
void bind(PyObject* module, const char* name, PyObject* value) {
    require(PyObject_SetAttrString(module, name, value));
}
void bind_import(PyObject* module, const char* name) {
    ref imported = import(name);
    bind(module, name, imported);
}
void bind_import_from(PyObject* module, const char* source, const char* name) {
    ref imported = import_from(source, name);
    bind(module, name, imported);
}
void define(PyObject* module, const function_def& def) {
    ref f = make_function(def, module);
    bind(module, def.name, f);
}

int run_exec(exec_body body, PyObject* module, const std::vector<const function_def*>& functions) noexcept {
    return entry_point(-1, [&] {
        body(module);
        for (const function_def* def : functions) define(module, *def);
        return 0;
    });
}

void set_error_from_exception() noexcept {
    try {
        throw;
    } catch (const error_already_set&) {
        // The Python exception is set already and reaches the caller as raised.
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

}  // namespace py
