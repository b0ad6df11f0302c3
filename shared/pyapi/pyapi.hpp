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

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <tuple>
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

struct kwarg;
class operand;
class handle;
class item;
class ref;

// The operations every object the code holds offers, a ref (owning) as well
// as a handle (borrowed): they read as Python does.
// `response.attr("status_code")`, `requests.method("post", {}, {{"url", url}})`,
// `engine({}, {{"body", body}})`, `row["name"]`, `data["email"] = username`.
template <class Derived>
class object_api {
public:
    // self.name
    ref attr(const char* name) const;
    // self[key], read or assigned (see `item`); a literal key is the
    // interned str of its text.
    item operator[](const char* key) const;
    template <class Index, std::enable_if_t<std::is_integral_v<Index>, int> = 0>
    item operator[](Index index) const;
    item operator[](operand key) const;
    // self(*args, **kwargs), keywords in the order given
    ref operator()(std::initializer_list<operand> args = {}, std::initializer_list<kwarg> kwargs = {}) const;
    // self.name(*args, **kwargs)
    ref method(const char* name, std::initializer_list<operand> args = {},
               std::initializer_list<kwarg> kwargs = {}) const;

private:
    PyObject* object() const noexcept { return static_cast<const Derived&>(*this).get(); }
};

// Owning reference: move-only, released when it goes out of scope.
//
// A named ref passes as the borrowed PyObject* of any function here or of
// the C API (`py::call(engine, {body})`, `PyObject_Repr(value)`); a
// temporary one does not (its object would be gone with it): keep it in a
// name, or hand over its reference with `release()`.
class ref : public object_api<ref> {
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
    operator PyObject*() const& noexcept { return p_; }
    operator PyObject*() const&& = delete;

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

// What a call, a tuple, a list or a concatenation is given: an object the
// caller holds (a ref, a borrowed PyObject*), a temporary ref (kept until the
// call returns), or a C++ value made into an object for it: a text (str), a
// flag (bool), a whole number (int). `requests.method("get", {url}, {{"timeout", 5}})`,
// `py::concat({"Bearer ", token})`.
class operand {
public:
    operand(PyObject* p) noexcept : p_(p) {}
    operand(const ref& r) noexcept : p_(r.get()) {}
    operand(const handle& h) noexcept;
    operand(ref&& r) noexcept : owned_(std::move(r)), p_(owned_.get()) {}
    operand(const item& i);  // the item, read now
    operand(const char* text) : owned_(str(text)), p_(owned_.get()) {}
    operand(const std::string& text) : owned_(str(text)), p_(owned_.get()) {}
    operand(bool value) : owned_(boolean(value)), p_(owned_.get()) {}
    operand(int value) : owned_(integer(value)), p_(owned_.get()) {}
    operand(long value) : owned_(integer(value)), p_(owned_.get()) {}
    PyObject* get() const noexcept { return p_; }
    operator PyObject*() const noexcept { return p_; }

private:
    ref owned_;
    PyObject* p_;
};

ref tuple(std::initializer_list<operand> items);
ref tuple_of(const std::vector<PyObject*>& items);
ref list(std::initializer_list<operand> items);
ref new_list();
ref new_dict();

// The value of a Python float or int as a C++ double, and of an int (exactly
// an int, not a bool) as a long; nothing when `o` is neither or does not fit.
bool as_double(PyObject* o, double& out);
bool as_long(PyObject* o, long& out);
// Takes the exception being raised out of the interpreter and forgets it.
void forget_error() noexcept;

// Text of a Python str as UTF-8 (raises for a non-str).
std::string utf8(PyObject* text);
// Contents of a bytes object.
std::string bytes_data(PyObject* b);

// type(o), and `type(o) is type`.
inline ref type_of(const operand& o) noexcept { return ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(o.get()))); }
inline bool is_exactly(const operand& o, PyObject* type) noexcept {
    return reinterpret_cast<PyObject*>(Py_TYPE(o.get())) == type;
}
bool is_exact_str(PyObject* o) noexcept;
bool is_exact_dict(PyObject* o) noexcept;
bool is_none(PyObject* o) noexcept;
bool truth(PyObject* o);
// a == b, as Python compares; `o == 200` and `o == "POST"` read the same for
// a ref or a handle (below).
bool equals(PyObject* a, PyObject* b);
bool equals(PyObject* a, const char* text);
bool equals(PyObject* a, long value);
bool contains(PyObject* container, PyObject* item);

// format(o, ""): the text a formatted-string field gives.
ref format(PyObject* o);
// The text of o: o itself when it is exactly a str, else format(o, "").
ref text_of(PyObject* o);
// Concatenation of texts (each must be a str).
ref concat(std::initializer_list<operand> parts);

// ---- attributes, items, calls ---------------------------------------------
ref getattr(const operand& o, const char* name);
void setattr(PyObject* o, const char* name, const operand& value);
ref getitem(PyObject* o, PyObject* key);
ref getitem(PyObject* o, const char* key);
void setitem(PyObject* o, PyObject* key, const operand& value);  // any mapping
void list_append(PyObject* l, PyObject* item);
// l += more, for two lists.
void list_extend(PyObject* l, PyObject* more);

struct kwarg {
    const char* name;
    operand value;
};

// callable(*args, **{name: value, ...}) with keywords in the order given.
ref call(PyObject* callable, std::initializer_list<operand> args = {},
         std::initializer_list<kwarg> kwargs = {});
ref call_method(PyObject* o, const char* name, std::initializer_list<operand> args = {},
                std::initializer_list<kwarg> kwargs = {});

// `container[key]` as the code wrote it: read when it is taken as a ref or
// an operand (`ref completion = answer["completion"]`), set when it is
// assigned (`headers["Authorization"] = bearer`); each use reads or writes
// the container afresh. The key and the value are operands: objects,
// temporaries, C++ texts and numbers.
class item {
public:
    item(PyObject* container, operand key) noexcept : container_(container), key_(std::move(key)) {}
    ref read() const { return getitem(container_, key_); }
    operator ref() const { return read(); }
    const item& operator=(const operand& value) const {
        setitem(container_, key_, value);
        return *this;
    }
    // `a["x"] = b["y"]` sets a's item to b's (it does not rebind the proxy).
    const item& operator=(const item& other) const { return *this = operand(other); }

private:
    PyObject* container_;  // borrowed from the object it was taken from
    operand key_;
};
inline operand::operand(const item& i) : owned_(i.read()), p_(owned_.get()) {}

template <class Derived>
ref object_api<Derived>::attr(const char* name) const {
    return getattr(object(), name);
}
template <class Derived>
item object_api<Derived>::operator[](const char* key) const {
    return item(object(), interned(key));
}
template <class Derived>
template <class Index, std::enable_if_t<std::is_integral_v<Index>, int>>
item object_api<Derived>::operator[](Index index) const {
    return item(object(), static_cast<long>(index));
}
template <class Derived>
item object_api<Derived>::operator[](operand key) const {
    return item(object(), std::move(key));
}
template <class Derived>
ref object_api<Derived>::operator()(std::initializer_list<operand> args, std::initializer_list<kwarg> kwargs) const {
    return call(object(), args, kwargs);
}
template <class Derived>
ref object_api<Derived>::method(const char* name, std::initializer_list<operand> args,
                                std::initializer_list<kwarg> kwargs) const {
    return call_method(object(), name, args, kwargs);
}

// `status == 200`, `request_type == "POST"`: Python's == between an object
// and a C++ whole number or text. An object is never compared with a null
// pointer this way (that would be a test of the reference, not of the value).
template <class Derived, class Number, std::enable_if_t<std::is_integral_v<Number>, int> = 0>
bool operator==(const object_api<Derived>& o, Number value) {
    return equals(static_cast<const Derived&>(o).get(), static_cast<long>(value));
}
template <class Derived>
bool operator==(const object_api<Derived>& o, const char* text) {
    return equals(static_cast<const Derived&>(o).get(), text);
}
template <class Derived>
bool operator==(const object_api<Derived>& o, std::nullptr_t) = delete;
template <class Derived, class Value>
auto operator!=(const object_api<Derived>& o, const Value& value) -> decltype(!(o == value)) {
    return !(o == value);
}

// Calls o.name(*args) while an exception is on its way to the caller (closing
// a file, removing a temporary one): that exception is kept, and one raised
// by the clean-up itself is dropped.
void cleanup_call(PyObject* o, const char* name, std::initializer_list<operand> args = {}) noexcept;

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
    PyObject* value() const { return value_; }  // normalised
    void restore();

private:
    ref type_, value_, traceback_;
};

// Interpreter version read at run time (the binary runs on any 3.x >= 3.7).
int runtime_minor_version();

// ---- iteration ---------------------------------------------------------------
// `for (PyObject* item : py::iterate(o))`: the items of a Python iterable in
// a range-for. `iterate` calls iter(o) at once; each step calls next() on
// the iterator, and an exception from either reaches the caller as raised.
// An item is borrowed from the loop: valid until the next step (take a
// `ref::borrow` of it to keep it longer).
class iteration {
public:
    // The items of an iterator the caller has made already (nothing calls
    // its __iter__ again).
    explicit iteration(ref iterator) noexcept : iterator_(std::move(iterator)) {}

    class cursor {
    public:
        PyObject* operator*() const noexcept { return item_; }
        cursor& operator++() {
            item_ = ref::steal(PyIter_Next(iterator_));
            if (!item_ && PyErr_Occurred()) throw error_already_set{};
            return *this;
        }
        bool operator!=(const cursor& other) const noexcept {
            return static_cast<bool>(item_) != static_cast<bool>(other.item_);
        }

    private:
        friend class iteration;
        explicit cursor(PyObject* iterator) noexcept : iterator_(iterator) {}
        PyObject* iterator_;  // borrowed from the iteration
        ref item_;            // NULL once the iterator is exhausted
    };

    cursor begin() {
        cursor first(iterator_);
        ++first;
        return first;
    }
    cursor end() const noexcept { return cursor(nullptr); }

private:
    ref iterator_;
};
iteration iterate(PyObject* iterable);

// ---- functions ---------------------------------------------------------------
// A module function is a body with typed parameters: a plain struct with one
// field per parameter, each field declaring its parameter (the Python name,
// annotation and default) beside the argument the body reads. The fields'
// order is the parameters' order. The struct alone makes the signature
// (positions, __defaults__, __annotations__, __signature__) and the binding:
// argument i is stored into field i, so a body reads its parameters by name
// and each parameter is written once.
//
//     struct login {
//         py::parameter<py::handle> username{"username"};
//         py::parameter<py::exact_str> tenant{"tenant", "str", py::value::of("x")};
//     };
//     ref check(py::call_frame& frame, const login& args);   // args.tenant
//     const py::module_function check_def = py::function<check>("check", nullptr, "doc");
//
// The declarations are read by the compiler: parameters that cannot make a
// Python signature (a field that declares no parameter, two parameters of
// one name, one without a default after one with a default, a struct that
// declares none) do not compile.
//
// The kind of a field declares what the argument must be; it is checked
// before the body runs, as for every argument.
enum class accepts { anything, exact_str, none_or_exact_dict, exact_int };

// An argument as the body sees it: borrowed for the duration of the call.
class handle : public object_api<handle> {
public:
    static constexpr accepts declared = accepts::anything;
    constexpr handle() noexcept = default;
    constexpr explicit handle(PyObject* p) noexcept : p_(p) {}
    PyObject* get() const noexcept { return p_; }
    operator PyObject*() const noexcept { return p_; }

private:
    PyObject* p_ = nullptr;
};
inline operand::operand(const handle& h) noexcept : p_(h.get()) {}
// Exactly a str (a subclass is refused).
struct exact_str : handle {
    static constexpr accepts declared = accepts::exact_str;
    using handle::handle;
};
// Exactly an int (bool and other subclasses are refused).
struct exact_int : handle {
    static constexpr accepts declared = accepts::exact_int;
    using handle::handle;
};
// None, or exactly a dict.
struct dict_or_none : handle {
    static constexpr accepts declared = accepts::none_or_exact_dict;
    using handle::handle;
};

// A default value or annotation, made into an object at module setup.
struct value {
    enum class kind { none, boolean, integer, text } k;
    long number = 0;
    const char* text = nullptr;
    static constexpr value none_() { return {kind::none}; }
    static constexpr value of(bool b) { return {kind::boolean, b ? 1 : 0}; }
    static constexpr value of(int n) { return {kind::integer, n}; }
    static constexpr value of(const char* t) { return {kind::text, 0, t}; }
    ref make() const;
};

// A parameter as the function type reads it.
struct param {
    const char* name;
    const char* annotation = nullptr;  // the recorded text, or none
    accepts type = accepts::anything;
    bool has_default = false;
    value default_value = value::none_();
};

// A field of a body's parameters: the argument, of the kind `Kind` (a
// py::handle or one of its kinds), and the declaration of its parameter.
template <class Kind = handle>
class parameter : public Kind {
    static_assert(std::is_base_of_v<handle, Kind> && sizeof(Kind) == sizeof(PyObject*),
                  "a parameter's kind is a py::handle or one of its kinds");

public:
    constexpr parameter(const char* name, const char* annotation = nullptr) noexcept
        : declared_{name, annotation, Kind::declared} {}
    constexpr parameter(const char* name, const char* annotation, value default_value) noexcept
        : declared_{name, annotation, Kind::declared, true, default_value} {}
    constexpr const param& declaration() const noexcept { return declared_; }
    void bind(PyObject* argument) noexcept { static_cast<Kind&>(*this) = Kind(argument); }

private:
    param declared_;
};

class call_frame;
struct function_def;
// Runs the body of `def` on the arguments bound to its parameters, one per
// parameter in the order of `def.params`.
using invoker = ref (*)(const function_def& def, call_frame& frame, PyObject* const* bound);

struct function_def {
    const char* name;
    const char* qualname;  // nullptr: same as name
    const char* doc;       // nullptr: __doc__ is None
    std::vector<param> params;
    invoker run;
};

// What a function body sees besides its parameters: its module and state.
class call_frame {
public:
    PyObject* module() const { return module_; }
    handle state() const { return handle(state_); }  // NULL unless given
    // Module global looked up now, falling back to the builtins (NameError
    // when neither has it), like a name in a Python function body.
    ref global(const char* name) const;
    void set_global(const char* name, PyObject* value) const;
    // print(*args) through whatever `print` names for the module now.
    void print(std::initializer_list<operand> args) const;
    // print(text) for one of the module's fixed messages.
    void print_text(const char* text) const;
    // The global `name`, looked up now, called with these arguments.
    ref call_global(const char* name, std::initializer_list<operand> args = {},
                    std::initializer_list<kwarg> kwargs = {}) const;

    call_frame(PyObject* module, PyObject* state) : module_(module), state_(state) {}

private:
    PyObject* module_;
    PyObject* state_;
};

namespace detail {
template <class Body>
struct body_traits;
template <>
struct body_traits<ref (*)(call_frame&)> {
    using args = void;
};
template <class Args>
struct body_traits<ref (*)(call_frame&, const Args&)> {
    using args = Args;
};
template <auto Body>
using args_of = typename body_traits<decltype(Body)>::args;

// Stands for a field's initializer where only the number of fields counts.
struct any_field {
    template <class T>
    operator T() const noexcept;
};
template <class T, class Indices, class = void>
struct takes_initializers : std::false_type {};
template <class T, std::size_t... I>
struct takes_initializers<T, std::index_sequence<I...>, std::void_t<decltype(T{(void(I), any_field{})...})>>
    : std::true_type {};
// The number of fields of the plain struct T: the most initializers it takes.
template <class T, std::size_t N = 0>
constexpr std::size_t field_count() {
    if constexpr (N < 9 && takes_initializers<T, std::make_index_sequence<N + 1>>::value)
        return field_count<T, N + 1>();
    else
        return N;
}

// The fields of `args` in their order, as a tuple of references.
template <class Args>
constexpr auto fields_of(Args& args) {
    constexpr std::size_t n = field_count<std::remove_const_t<Args>>();
    static_assert(n <= 8, "a body takes at most eight parameters");
    if constexpr (n == 0) {
        return std::tie();
    } else if constexpr (n == 1) {
        auto& [a] = args;
        return std::tie(a);
    } else if constexpr (n == 2) {
        auto& [a, b] = args;
        return std::tie(a, b);
    } else if constexpr (n == 3) {
        auto& [a, b, c] = args;
        return std::tie(a, b, c);
    } else if constexpr (n == 4) {
        auto& [a, b, c, d] = args;
        return std::tie(a, b, c, d);
    } else if constexpr (n == 5) {
        auto& [a, b, c, d, e] = args;
        return std::tie(a, b, c, d, e);
    } else if constexpr (n == 6) {
        auto& [a, b, c, d, e, f] = args;
        return std::tie(a, b, c, d, e, f);
    } else if constexpr (n == 7) {
        auto& [a, b, c, d, e, f, g] = args;
        return std::tie(a, b, c, d, e, f, g);
    } else {
        auto& [a, b, c, d, e, f, g, h] = args;
        return std::tie(a, b, c, d, e, f, g, h);
    }
}

template <class T>
struct is_parameter : std::false_type {};
template <class Kind>
struct is_parameter<parameter<Kind>> : std::true_type {};
template <class Fields>
struct all_parameters;
template <class... Field>
struct all_parameters<std::tuple<Field&...>>
    : std::bool_constant<(is_parameter<std::remove_const_t<Field>>::value && ...)> {};

// The declarations of the parameters of Args, in their order.
template <class Args>
constexpr auto declarations() {
    constexpr Args declared{};
    return std::apply([](const auto&... field) { return std::array<param, sizeof...(field)>{field.declaration()...}; },
                      fields_of(declared));
}

constexpr bool same_text(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) ++a, ++b;
    return *a == *b;
}
template <std::size_t N>
constexpr bool distinct_names(const std::array<param, N>& params) {
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = i + 1; j < N; ++j)
            if (same_text(params[i].name, params[j].name)) return false;
    return true;
}
template <std::size_t N>
constexpr bool defaults_last(const std::array<param, N>& params) {
    bool defaulted = false;
    for (std::size_t i = 0; i < N; ++i) {
        if (defaulted && !params[i].has_default) return false;
        defaulted = defaulted || params[i].has_default;
    }
    return true;
}

template <auto Body>
ref invoke(const function_def&, call_frame& frame, PyObject* const* bound) {
    using Args = args_of<Body>;
    if constexpr (std::is_void_v<Args>) {
        return Body(frame);
    } else {
        Args args{};
        std::size_t i = 0;
        std::apply([&](auto&... field) { (field.bind(bound[i++]), ...); }, fields_of(args));
        return Body(frame, args);
    }
}
}  // namespace detail

// The definition of a function whose body is `Body`: a `ref body(call_frame&)`
// without parameters, or a `ref body(call_frame&, const Args&)` whose `Args`
// holds one py::parameter field per parameter.
template <auto Body>
function_def function(const char* name, const char* qualname, const char* doc) {
    using Args = detail::args_of<Body>;
    std::vector<param> params;
    if constexpr (!std::is_void_v<Args>) {
        static_assert(std::is_aggregate_v<Args>, "a body's parameters are a plain struct of py::parameter fields");
        static_assert(detail::field_count<Args>() > 0,
                      "a body's parameters declare no parameter: a body without parameters takes call_frame& alone");
        using fields = decltype(detail::fields_of(std::declval<Args&>()));
        static_assert(detail::all_parameters<fields>::value,
                      "a field of the body's parameters declares no parameter (a py::parameter with its name)");
        if constexpr (detail::all_parameters<fields>::value) {
            constexpr auto declared = detail::declarations<Args>();
            static_assert(detail::distinct_names(declared), "two parameters have the same name");
            static_assert(detail::defaults_last(declared), "a parameter without a default follows one with a default");
            params.assign(declared.begin(), declared.end());
        }
    }
    return {name, qualname, doc, std::move(params), &detail::invoke<Body>};
}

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
// Runs an exec slot body, then defines `functions` in their order: 0, or -1
// with an exception set.
int run_exec(exec_body body, PyObject* module, const std::vector<const function_def*>& functions) noexcept;

namespace {
// The module functions of this translation unit (one module's file), in the
// order of their definitions in it.
inline std::vector<const function_def*>& module_functions() {
    static std::vector<const function_def*> defined;
    return defined;
}

// A function of the module: it enters the module's list as it is made, and
// the module's exec slot (CORVANE_MODULE) binds the functions of the list
// after the exec body, so the module's globals follow the file's order.
// Functions made at run time (per instance or per call) stay plain
// function_defs.
class module_function : public function_def {
public:
    module_function(function_def def) : function_def(std::move(def)) { module_functions().push_back(this); }
    module_function(const module_function&) = delete;
    module_function& operator=(const module_function&) = delete;
};
}  // namespace

// ---- entry points ----------------------------------------------------------------
// Sets the Python exception that stands for the C++ exception being handled
// (call it only inside a catch block): error_already_set leaves the Python
// exception as it was raised, std::bad_alloc becomes MemoryError, any other
// std::exception a RuntimeError with its text, anything else a SystemError.
void set_error_from_exception() noexcept;

// The one boundary between C++ and the interpreter: every function the
// interpreter calls (a call slot, an attribute slot, a module's exec slot)
// runs its work through here, so no C++ exception ever leaves it.
// `body()`'s result, or `failure` with a Python exception set.
template <class Result, class Body>
Result entry_point(Result failure, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        set_error_from_exception();
        return failure;
    }
}

}  // namespace py

// Multi-phase initialisation: `PyInit_<name>` returns the definition and the
// interpreter runs `exec` on the new module, with __name__, __file__ and
// __spec__ already set, then binds the file's module functions, so globals
// are bound in the order exec binds them and the functions after them.
#define CORVANE_MODULE(name, exec)                                                      \
    static int name##_exec_slot(PyObject* m) noexcept {                                 \
        return py::run_exec(exec, m, py::module_functions());                           \
    }                                                                                   \
    static PyModuleDef_Slot name##_slots[] = {                                          \
        {Py_mod_exec, reinterpret_cast<void*>(name##_exec_slot)}, {0, nullptr}};        \
    static PyModuleDef name##_def = {PyModuleDef_HEAD_INIT, #name, nullptr, 0,          \
                                     nullptr, name##_slots, nullptr, nullptr,           \
                                     nullptr};                                          \
    PyMODINIT_FUNC PyInit_##name(void) { return PyModuleDef_Init(&name##_def); }
