#include "pyapi.hpp"

#include <structmember.h>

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
ref str(std::string_view utf8) {
    return require(PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size())));
}
ref bytes(std::string_view data) {
    return require(PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size())));
}

ref tuple(std::initializer_list<PyObject*> items) {
    ref t = require(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (PyObject* item : items) PyTuple_SetItem(t.get(), i++, new_ref(item));
    return t;
}
ref tuple_of(const std::vector<PyObject*>& items) {
    ref t = require(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (PyObject* item : items) PyTuple_SetItem(t.get(), i++, new_ref(item));
    return t;
}
ref list(std::initializer_list<PyObject*> items) {
    ref l = require(PyList_New(0));
    for (PyObject* item : items) require(PyList_Append(l.get(), item));
    return l;
}
ref new_list() { return require(PyList_New(0)); }
ref new_dict() { return require(PyDict_New()); }

std::string utf8(PyObject* text) {
    ref encoded = require(PyUnicode_AsUTF8String(text));
    return bytes_data(encoded.get());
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
bool contains(PyObject* container, PyObject* item) {
    return require(PySequence_Contains(container, item)) == 1;
}

ref format(PyObject* o) { return require(PyObject_Format(o, interned(""))); }
ref text_of(PyObject* o) { return is_exact_str(o) ? ref::borrow(o) : format(o); }
ref concat(std::initializer_list<PyObject*> parts) {
    // Joined in one allocation when every part is a str; otherwise part by
    // part, so a part of another type fails the way `"" + a + b` would.
    bool all_text = parts.size() > 2;
    for (PyObject* part : parts) all_text = all_text && PyUnicode_Check(part);
    if (all_text) {
        ref items = tuple(parts);
        return require(PyUnicode_Join(interned(""), items.get()));
    }
    ref result = str("");
    for (PyObject* part : parts) result = require(PyUnicode_Concat(result.get(), part));
    return result;
}

// ---- attributes, items, calls ------------------------------------------------
ref getattr(PyObject* o, const char* name) { return require(PyObject_GetAttr(o, interned(name))); }
void setattr(PyObject* o, const char* name, PyObject* value) {
    require(PyObject_SetAttr(o, interned(name), value));
}
ref getitem(PyObject* o, PyObject* key) { return require(PyObject_GetItem(o, key)); }
ref getitem(PyObject* o, const char* key) { return getitem(o, interned(key)); }
void setitem(PyObject* o, const char* key, PyObject* value) {
    require(PyObject_SetItem(o, interned(key), value));
}
// PyDict_SetItemString interns its key as well.
void dict_set(PyObject* d, const char* key, PyObject* value) {
    require(PyDict_SetItem(d, interned(key), value));
}
void list_append(PyObject* l, PyObject* item) { require(PyList_Append(l, item)); }

ref call(PyObject* callable, std::initializer_list<PyObject*> args,
         std::initializer_list<kwarg> kwargs) {
    ref positional = tuple(args);
    ref keywords;
    if (kwargs.size() != 0) {
        keywords = new_dict();
        for (const kwarg& kw : kwargs) dict_set(keywords.get(), kw.name, kw.value);
    }
    return require(PyObject_Call(callable, positional.get(), keywords.get()));
}
ref call_method(PyObject* o, const char* name, std::initializer_list<PyObject*> args,
                std::initializer_list<kwarg> kwargs) {
    ref method = getattr(o, name);
    return call(method.get(), args, kwargs);
}

void cleanup_call(PyObject* o, const char* name, std::initializer_list<PyObject*> args) noexcept {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    try {
        call_method(o, name, args);
    } catch (...) {
        PyErr_Clear();
    }
    PyErr_Restore(type, value, traceback);
}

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
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            ref type_name = getattr(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__name__");
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %U object", type_name.get());
        }
        throw error_already_set{};
    }
    ref iterator = ref::steal(iterator_object);
    std::vector<ref> items;
    for (;;) {
        ref item = ref::steal(PyIter_Next(iterator.get()));
        if (!item) {
            if (PyErr_Occurred()) throw error_already_set{};
            break;
        }
        if (items.size() == n) {
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
            throw error_already_set{};
        }
        items.push_back(std::move(item));
    }
    if (items.size() < n) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n, items.size());
        throw error_already_set{};
    }
    return items;
}

ref import(const char* dotted_name) { return require(PyImport_ImportModule(dotted_name)); }
ref import_from(const char* module, const char* name) {
    // What `from module import name` does: import the module, then take the
    // attribute, or else the submodule of that name.
    ref fromlist = tuple({str(name).get()});
    ref m = require(PyImport_ImportModuleLevel(module, nullptr, nullptr, fromlist.get(), 0));
    PyObject* found = PyObject_GetAttrString(m.get(), name);
    if (found) return ref::steal(found);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw error_already_set{};
    PyErr_Clear();
    std::string full = std::string(module) + "." + name;
    return import(full.c_str());
}
ref builtin(const char* name) {
    ref builtins = import("builtins");
    return getattr(builtins.get(), name);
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
    return type_ && PyErr_GivenExceptionMatches(type_.get(), exception_class);
}
void pending_error::restore() {
    PyErr_Restore(type_.release(), value_.release(), traceback_.release());
}

int runtime_minor_version() {
    static int minor = [] {
        ref sys = import("sys");
        ref info = getattr(sys.get(), "version_info");
        ref m = getitem(info.get(), integer(1).get());
        return static_cast<int>(PyLong_AsLong(m.get()));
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
    found = PyObject_GetAttrString(builtins.get(), name);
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
    print({line.get()});
}
ref call_frame::call_global(const char* name, std::initializer_list<PyObject*> args,
                            std::initializer_list<kwarg> kwargs) const {
    ref f = global(name);
    return call(f.get(), args, kwargs);
}
void call_frame::print(std::initializer_list<PyObject*> args) const {
    ref print_fn = global("print");
    call(print_fn.get(), args);
}

// ---- the function type -------------------------------------------------------
//
// Instances behave like Python functions for callers and for introspection:
// __name__, __qualname__, __defaults__ and __annotations__ are members of the
// instance; __module__, __doc__, __signature__ and __call__ are served by
// tp_getattro, since getset descriptors for them would shadow the type's own
// __module__ and __doc__.
namespace {

struct function_object {
    PyObject_HEAD
    const function_def* def;
    PyObject* module;       // strong: globals are looked up here at every call
    PyObject* state;        // strong or NULL: a closure record
    PyObject* names;        // tuple of interned parameter names
    PyObject* name;
    PyObject* qualname;
    PyObject* module_name;
    PyObject* doc;
    PyObject* defaults;     // tuple or None
    PyObject* annotations;  // dict
    PyObject* signature;    // built on first use
};

PyTypeObject* function_type = nullptr;

function_object* as_function(PyObject* o) { return reinterpret_cast<function_object*>(o); }

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    function_object* f = as_function(self);
    // Heap-type instances own a reference to their type from 3.9 on.
    if (runtime_minor_version() >= 9) Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
    Py_VISIT(f->module);
    Py_VISIT(f->state);
    Py_VISIT(f->defaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->signature);
    return 0;
}

int function_clear(PyObject* self) {
    function_object* f = as_function(self);
    Py_CLEAR(f->module);
    Py_CLEAR(f->state);
    Py_CLEAR(f->names);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module_name);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->signature);
    return 0;
}

void function_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    function_clear(self);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(reinterpret_cast<PyObject*>(type));
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

PyObject* function_new(PyTypeObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, "cannot create 'function' instances");
    return nullptr;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": CPython's list of missing names.
std::string quoted_list(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

[[noreturn]] void argument_type_error(const param& p, PyObject* given) {
    const char* expected = p.type == accepts::exact_str ? "str"
                           : p.type == accepts::exact_int ? "int"
                                                          : "dict";
    ref type_name = getattr(reinterpret_cast<PyObject*>(Py_TYPE(given)), "__name__");
    PyErr_Format(PyExc_TypeError, "Argument '%s' has incorrect type (expected %s, got %U)", p.name,
                 expected, type_name.get());
    throw error_already_set{};
}

void check_type(const param& p, PyObject* given) {
    switch (p.type) {
        case accepts::anything: return;
        case accepts::exact_str:
            if (!PyUnicode_CheckExact(given)) argument_type_error(p, given);
            return;
        case accepts::none_or_exact_dict:
            if (given != Py_None && !PyDict_CheckExact(given)) argument_type_error(p, given);
            return;
        case accepts::exact_int:
            if (!PyLong_CheckExact(given)) argument_type_error(p, given);
            return;
    }
}

// Binds positional and keyword arguments to the parameters the way the
// interpreter does for a Python function, with its messages and their order:
// keyword errors, then too many positionals, then missing arguments.
// `bound` has room for one argument per parameter, all NULL.
void bind_arguments(function_object* f, PyObject* args, PyObject* kwargs, PyObject** bound) {
    const std::vector<param>& params = f->def->params;
    const std::size_t count = params.size();
    const Py_ssize_t given = PyTuple_Size(args);
    // 3.10 and later name the function by its qualified name.
    PyObject* shown = runtime_minor_version() >= 10 ? f->qualname : f->name;

    for (Py_ssize_t i = 0; i < given && static_cast<std::size_t>(i) < count; ++i)
        bound[static_cast<std::size_t>(i)] = PyTuple_GetItem(args, i);

    if (kwargs) {
        PyObject *key = nullptr, *val = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &val)) {
            if (!PyUnicode_Check(key)) raise(PyExc_TypeError, "keywords must be strings");
            // Keywords written in Python source, and those the layer passes,
            // are the interned parameter names themselves: try identity first.
            std::size_t index = count;
            for (std::size_t j = 0; j < count; ++j) {
                if (PyTuple_GetItem(f->names, static_cast<Py_ssize_t>(j)) == key) {
                    index = j;
                    break;
                }
            }
            for (std::size_t j = 0; index == count && j < count; ++j) {
                PyObject* name = PyTuple_GetItem(f->names, static_cast<Py_ssize_t>(j));
                if (PyUnicode_Compare(name, key) == 0) index = j;
            }
            if (PyErr_Occurred()) throw error_already_set{};
            if (index == count) {
                PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'", shown, key);
                throw error_already_set{};
            }
            if (bound[index]) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%U'", shown, key);
                throw error_already_set{};
            }
            bound[index] = val;
        }
    }

    if (static_cast<std::size_t>(given) > count) {
        std::size_t required = 0;
        for (const param& p : params) required += p.has_default ? 0 : 1;
        std::string takes = required == count
                                ? std::to_string(count)
                                : "from " + std::to_string(required) + " to " + std::to_string(count);
        std::string message = "() takes " + takes + " positional argument" +
                              (count == 1 && required == count ? "" : "s") + " but " +
                              std::to_string(given) + (given == 1 ? " was" : " were") + " given";
        PyErr_Format(PyExc_TypeError, "%U%s", shown, message.c_str());
        throw error_already_set{};
    }

    std::vector<std::string> missing;
    Py_ssize_t default_index = 0;
    const Py_ssize_t first_default =
        PyTuple_Check(f->defaults) ? static_cast<Py_ssize_t>(count) - PyTuple_Size(f->defaults) : 0;
    for (std::size_t j = 0; j < count; ++j) {
        if (bound[j]) continue;
        if (params[j].has_default && PyTuple_Check(f->defaults)) {
            default_index = static_cast<Py_ssize_t>(j) - first_default;
            bound[j] = PyTuple_GetItem(f->defaults, default_index);
        } else {
            missing.push_back(params[j].name);
        }
    }
    if (!missing.empty()) {
        std::string message = "() missing " + std::to_string(missing.size()) +
                              " required positional argument" + (missing.size() == 1 ? "" : "s") +
                              ": " + quoted_list(missing);
        PyErr_Format(PyExc_TypeError, "%U%s", shown, message.c_str());
        throw error_already_set{};
    }
    for (std::size_t j = 0; j < count; ++j) check_type(params[j], bound[j]);
}

PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    function_object* f = as_function(self);
    try {
        // Keep the function (and so its module and state) alive for the call,
        // even if the body rebinds the global that held it.
        ref keep = ref::borrow(self);
        // No allocation for the usual few parameters.
        const std::size_t count = f->def->params.size();
        PyObject* inline_slots[8] = {};
        std::vector<PyObject*> more;
        PyObject** bound = inline_slots;
        if (count > 8) {
            more.assign(count, nullptr);
            bound = more.data();
        }
        bind_arguments(f, args, kwargs, bound);
        // The bound arguments are borrowed from args, kwargs and defaults, all
        // of which outlive the call.
        call_frame frame(f->module, f->state, bound);
        return f->def->run(frame).release();
    } catch (const error_already_set&) {
        return nullptr;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    } catch (const std::exception& e) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
}

// inspect.Signature of the function, with its parameters, defaults and
// annotations, so inspect.signature and IPython's help show it.
ref build_signature(function_object* f) {
    ref inspect = import("inspect");
    ref parameter_class = getattr(inspect.get(), "Parameter");
    ref kind = getattr(parameter_class.get(), "POSITIONAL_OR_KEYWORD");
    ref parameters = new_list();
    const std::vector<param>& params = f->def->params;
    const Py_ssize_t first_default =
        PyTuple_Check(f->defaults)
            ? static_cast<Py_ssize_t>(params.size()) - PyTuple_Size(f->defaults)
            : static_cast<Py_ssize_t>(params.size());
    for (std::size_t j = 0; j < params.size(); ++j) {
        PyObject* name = PyTuple_GetItem(f->names, static_cast<Py_ssize_t>(j));
        ref p;
        ref annotation;
        if (params[j].annotation) annotation = str(params[j].annotation);
        if (static_cast<Py_ssize_t>(j) >= first_default) {
            PyObject* d = PyTuple_GetItem(f->defaults, static_cast<Py_ssize_t>(j) - first_default);
            if (annotation)
                p = call(parameter_class.get(), {name, kind.get()},
                         {{"default", d}, {"annotation", annotation.get()}});
            else
                p = call(parameter_class.get(), {name, kind.get()}, {{"default", d}});
        } else if (annotation) {
            p = call(parameter_class.get(), {name, kind.get()}, {{"annotation", annotation.get()}});
        } else {
            p = call(parameter_class.get(), {name, kind.get()});
        }
        list_append(parameters.get(), p.get());
    }
    ref signature_class = getattr(inspect.get(), "Signature");
    return call(signature_class.get(), {parameters.get()});
}

PyObject* function_getattro(PyObject* self, PyObject* name) noexcept {
    function_object* f = as_function(self);
    try {
        if (PyUnicode_Check(name)) {
            if (PyUnicode_CompareWithASCIIString(name, "__module__") == 0) return new_ref(f->module_name);
            if (PyUnicode_CompareWithASCIIString(name, "__doc__") == 0) return new_ref(f->doc);
            if (PyUnicode_CompareWithASCIIString(name, "__call__") == 0) return new_ref(self);
            if (PyUnicode_CompareWithASCIIString(name, "__signature__") == 0) {
                if (!f->signature) f->signature = build_signature(f).release();
                return new_ref(f->signature);
            }
        }
        return PyObject_GenericGetAttr(self, name);
    } catch (const error_already_set&) {
        return nullptr;
    }
}

PyMemberDef function_members[] = {
    {const_cast<char*>("__name__"), T_OBJECT, offsetof(function_object, name), READONLY, nullptr},
    {const_cast<char*>("__qualname__"), T_OBJECT, offsetof(function_object, qualname), READONLY, nullptr},
    {const_cast<char*>("__defaults__"), T_OBJECT, offsetof(function_object, defaults), READONLY, nullptr},
    {const_cast<char*>("__annotations__"), T_OBJECT, offsetof(function_object, annotations), READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyTypeObject* get_function_type() {
    if (function_type) return function_type;
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
        {Py_tp_call, reinterpret_cast<void*>(function_call)},
        {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
        {Py_tp_getattro, reinterpret_cast<void*>(function_getattro)},
        {Py_tp_new, reinterpret_cast<void*>(function_new)},
        {Py_tp_members, function_members},
        {0, nullptr}};
    static PyType_Spec spec = {"corvane.function", static_cast<int>(sizeof(function_object)), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
    // Kept for the life of the process: every function of this module holds
    // a reference to it as well.
    function_type = reinterpret_cast<PyTypeObject*>(require(PyType_FromSpec(&spec)).release());
    return function_type;
}

}  // namespace

ref make_function(const function_def& def, PyObject* module, PyObject* state) {
    PyTypeObject* type = get_function_type();
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    ref self = require(alloc(type, 0));
    function_object* f = as_function(self.get());

    f->def = &def;
    f->module = new_ref(module);
    f->state = state ? new_ref(state) : nullptr;

    std::vector<PyObject*> names;
    std::vector<ref> keep;
    ref defaults_list = new_list();
    ref annotations = new_dict();
    for (const param& p : def.params) {
        PyObject* name = PyUnicode_InternFromString(p.name);
        if (!name) throw error_already_set{};
        keep.push_back(ref::steal(name));
        names.push_back(name);
        if (p.has_default) {
            ref d = p.default_value.make();
            list_append(defaults_list.get(), d.get());
        }
        if (p.annotation) {
            ref a = str(p.annotation);
            require(PyDict_SetItem(annotations.get(), name, a.get()));
        }
    }
    f->names = tuple_of(names).release();
    f->name = str(def.name).release();
    f->qualname = str(def.qualname ? def.qualname : def.name).release();
    f->module_name = getattr(module, "__name__").release();
    f->doc = def.doc ? str(def.doc).release() : new_ref(Py_None);
    f->defaults = PyList_Size(defaults_list.get()) > 0
                      ? require(PyList_AsTuple(defaults_list.get())).release()
                      : new_ref(Py_None);
    f->annotations = annotations.release();
    f->signature = nullptr;
    return self;
}

// ---- modules -------------------------------------------------------------------
void bind(PyObject* module, const char* name, PyObject* value) {
    require(PyObject_SetAttrString(module, name, value));
}
void bind_import(PyObject* module, const char* name) {
    ref imported = import(name);
    bind(module, name, imported.get());
}
void bind_import_from(PyObject* module, const char* source, const char* name) {
    ref imported = import_from(source, name);
    bind(module, name, imported.get());
}
void define(PyObject* module, const function_def& def) {
    ref f = make_function(def, module);
    bind(module, def.name, f.get());
}

int run_exec(exec_body body, PyObject* module) noexcept {
    try {
        body(module);
        return 0;
    } catch (const error_already_set&) {
        return -1;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    } catch (const std::exception& e) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, e.what());
        return -1;
    }
}

}  // namespace py
