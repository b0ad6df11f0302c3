// The one small layer between corvane's modules and the CPython C API.
//
// Rules of use:
//  * Every PyObject* that a function owns lives in a `py::ref`; borrowed
//    arguments stay plain `PyObject*`.
//  * A failed C API call (NULL or -1 with an exception set) is turned into a
//    `py::error_already_set` by `py::require`; the exception travels as C++
//    until an entry point of the interpreter (a function call, a module exec
//    slot) turns it back into NULL/-1. The Python exception is never cleared
//    on the way, so it reaches the caller exactly as raised.
//  * Everything here stays inside the stable ABI of CPython 3.7
//    (Py_LIMITED_API=0x03070000): no vectorcall, no PyUnicode_AsUTF8.
#pragma once

#ifndef Py_LIMITED_API
#error "corvane modules are built against the limited API only"
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace py {

// A Python exception is set; whoever catches this must not set another.
struct error_already_set {};

// Raises `type(message)` in the interpreter and throws.
[[noreturn]] void raise(PyObject* type, const std::string& message);
// Raises `type(message)` with the exception being handled now as its cause.
[[noreturn]] void raise_from_current(PyObject* type, const std::string& message);
// `raise exception` for an exception object made by the caller; anything
// that is not an exception instance raises the interpreter's TypeError.
[[noreturn]] void raise_object(PyObject* exception);

// Owning reference: move-only, released when it goes out of scope.
class ref {
public:
    ref() noexcept = default;
    static ref steal(PyObject* p) noexcept { return ref(p); }
    static ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return ref(p);
    }
    ref(const ref&) = delete;
    ref& operator=(const ref&) = delete;
    ref(ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    ref& operator=(ref&& other) noexcept {
        if (this != &other) {
            PyObject* old = p_;
            p_ = other.p_;
            other.p_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    ~ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    ref copy() const noexcept { return borrow(p_); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// New owned reference to an object the caller holds borrowed.
inline PyObject* new_ref(PyObject* p) noexcept {
    Py_INCREF(p);
    return p;
}

// Checks a C API result: NULL becomes error_already_set.
inline ref require(PyObject* result) {
    if (!result) throw error_already_set{};
    return ref::steal(result);
}
inline int require(int status) {
    if (status == -1) throw error_already_set{};
    return status;
}

// ---- values ----------------------------------------------------------------
// The interned str of a name or fixed text the code spells out (a literal, in
// practice), made on first use and kept for the life of the process: lookups
// with it hash nothing and match the interpreter's own interned names by
// identity. Borrowed; valid while the interpreter runs.
PyObject* interned(const char* text);

ref none();
ref boolean(bool value);
ref integer(long value);
ref real(double value);
ref str(std::string_view utf8);
ref bytes(std::string_view data);
ref tuple(std::initializer_list<PyObject*> items);
ref tuple_of(const std::vector<PyObject*>& items);
ref list(std::initializer_list<PyObject*> items);
ref new_list();
ref new_dict();

// Text of a Python str as UTF-8 (raises for a non-str).
std::string utf8(PyObject* text);
// Contents of a bytes object.
std::string bytes_data(PyObject* b);

bool is_exact_str(PyObject* o) noexcept;
bool is_exact_dict(PyObject* o) noexcept;
bool is_none(PyObject* o) noexcept;
bool truth(PyObject* o);
bool equals(PyObject* a, PyObject* b);
bool equals(PyObject* a, const char* text);
bool contains(PyObject* container, PyObject* item);

// format(o, ""): the text a formatted-string field gives.
ref format(PyObject* o);
// The text of o: o itself when it is exactly a str, else format(o, "").
ref text_of(PyObject* o);
// Concatenation of texts (each must be a str).
ref concat(std::initializer_list<PyObject*> parts);

// ---- attributes, items, calls ---------------------------------------------
ref getattr(PyObject* o, const char* name);
void setattr(PyObject* o, const char* name, PyObject* value);
ref getitem(PyObject* o, PyObject* key);
ref getitem(PyObject* o, const char* key);
void setitem(PyObject* o, const char* key, PyObject* value);  // any mapping
void dict_set(PyObject* d, const char* key, PyObject* value);
void list_append(PyObject* l, PyObject* item);

struct kwarg {
    const char* name;
    PyObject* value;
};
// callable(*args, **{name: value, ...}) with keywords in the order given.
ref call(PyObject* callable, std::initializer_list<PyObject*> args = {},
         std::initializer_list<kwarg> kwargs = {});
ref call_method(PyObject* o, const char* name, std::initializer_list<PyObject*> args = {},
                std::initializer_list<kwarg> kwargs = {});

// Calls o.name(*args) while an exception is on its way to the caller (closing
// a file, removing a temporary one): that exception is kept, and one raised
// by the clean-up itself is dropped.
void cleanup_call(PyObject* o, const char* name, std::initializer_list<PyObject*> args = {}) noexcept;

// The name of a type as the interpreter's own messages give it ("int",
// "NoneType", the name a class statement gave): read through `type`'s own
// `__name__` descriptor, so neither a metaclass that redefines `__name__` nor
// any other user code decides it, and it is always a str. For messages that
// name a type or an object, formatted with "%.200U" as the interpreter's are
// with "%.200s".
ref type_name(PyObject* type);
// type_name(type(o))
ref type_name_of(PyObject* o);

// `a, b = value`: exactly n items, else the interpreter's unpacking errors.
std::vector<ref> unpack(PyObject* value, std::size_t n);

ref import(const char* dotted_name);
// `from module import name`
ref import_from(const char* module, const char* name);
ref builtin(const char* name);

// A fetched exception, restored or inspected later.
class pending_error {
public:
    pending_error();  // takes the current exception out of the interpreter
    bool matches(PyObject* exception_class) const;
    PyObject* value() const { return value_.get(); }  // normalised
    void restore();

private:
    ref type_, value_, traceback_;
};

// Interpreter version read at run time (the binary runs on any 3.x >= 3.7).
int runtime_minor_version();

// ---- functions ---------------------------------------------------------------
// Declared argument types, checked before a function body runs.
enum class accepts { anything, exact_str, none_or_exact_dict, exact_int };

// A default value or annotation, made into an object at module setup.
struct value {
    enum class kind { none, boolean, integer, text } k;
    long number = 0;
    const char* text = nullptr;
    static value none_() { return {kind::none}; }
    static value of(bool b) { return {kind::boolean, b ? 1 : 0}; }
    static value of(int n) { return {kind::integer, n}; }
    static value of(const char* t) { return {kind::text, 0, t}; }
    ref make() const;
};

struct param {
    const char* name;
    const char* annotation = nullptr;  // the recorded text, or none
    accepts type = accepts::anything;
    bool has_default = false;
    value default_value = value::none_();
};

// Parameter with a default value.
inline param optional(param p, value v) {
    p.has_default = true;
    p.default_value = v;
    return p;
}

class call_frame;
using body = ref (*)(call_frame&);

struct function_def {
    const char* name;
    const char* qualname;  // nullptr: same as name
    const char* doc;       // nullptr: __doc__ is None
    std::vector<param> params;
    body run;
};

// What a function body sees: the bound arguments, its module and its state.
class call_frame {
public:
    PyObject* arg(std::size_t i) const { return args_[i]; }
    PyObject* module() const { return module_; }
    PyObject* state() const { return state_; }  // nullptr unless given
    // Module global looked up now, falling back to the builtins (NameError
    // when neither has it), like a name in a Python function body.
    ref global(const char* name) const;
    void set_global(const char* name, PyObject* value) const;
    // print(*args) through whatever `print` names for the module now.
    void print(std::initializer_list<PyObject*> args) const;
    // print(text) for one of the module's fixed messages.
    void print_text(const char* text) const;
    // The global `name`, looked up now, called with these arguments.
    ref call_global(const char* name, std::initializer_list<PyObject*> args = {},
                    std::initializer_list<kwarg> kwargs = {}) const;

    call_frame(PyObject* module, PyObject* state, PyObject* const* args)
        : module_(module), state_(state), args_(args) {}

private:
    PyObject* module_;
    PyObject* state_;
    PyObject* const* args_;
};

// Creates a function object of `def` bound to `module` (and an optional
// state object kept alive as long as the function). `def` must outlive it.
ref make_function(const function_def& def, PyObject* module, PyObject* state = nullptr);

// Runs `attempt` as the body of a `try:` whose handler is `except Exception
// as error:`: an exception of the class Exception (or a subclass) is taken
// out of the interpreter and `handled` runs instead, given the exception
// object when it takes one; anything else (KeyboardInterrupt, SystemExit)
// passes on untouched.
template <class Attempt, class Handled>
ref except_exception(Attempt attempt, Handled handled) {
    try {
        return attempt();
    } catch (const error_already_set&) {
        pending_error error;
        if (!error.matches(PyExc_Exception)) {
            error.restore();
            throw;
        }
        if constexpr (std::is_invocable_v<Handled, PyObject*>)
            return handled(error.value());
        else
            return handled();
    }
}

// ---- modules -------------------------------------------------------------------
// Binds `value` as a module global.
void bind(PyObject* module, const char* name, PyObject* value);
// `import name`, bound under its own name.
void bind_import(PyObject* module, const char* name);
// `from source import name`, bound under `name`.
void bind_import_from(PyObject* module, const char* source, const char* name);
// Creates the function and binds it under its name.
void define(PyObject* module, const function_def& def);

using exec_body = void (*)(PyObject* module);
// Runs an exec slot body, turning C++ errors into -1 with an exception set.
int run_exec(exec_body body, PyObject* module) noexcept;

}  // namespace py

// Multi-phase initialisation: `PyInit_<name>` returns the definition and the
// interpreter runs `exec` on the new module, with __name__, __file__ and
// __spec__ already set, so globals are bound in the order exec binds them.
#define CORVANE_MODULE(name, exec)                                                  \
    static int name##_exec_slot(PyObject* m) { return py::run_exec(exec, m); }     \
    static PyModuleDef_Slot name##_slots[] = {                                      \
        {Py_mod_exec, reinterpret_cast<void*>(name##_exec_slot)}, {0, nullptr}};    \
    static PyModuleDef name##_def = {PyModuleDef_HEAD_INIT, #name, nullptr, 0,      \
                                     nullptr, name##_slots, nullptr, nullptr,       \
                                     nullptr};                                      \
    PyMODINIT_FUNC PyInit_##name(void) { return PyModuleDef_Init(&name##_def); }
