// The function type of the layer: module functions that callers and
// introspection (inspect, help, IPython's `?`) see as Python functions.
#include "pyapi.hpp"

#include <structmember.h>

#include <string>
#include <vector>

namespace py {

// ---- the function type -------------------------------------------------------
//
// Slots that run C++ which may throw (call, getattro) go through
// `entry_point`; the others use the C API alone and are noexcept as written.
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
// Heap-type instances own a reference to their type from 3.9 on. Read when
// the type is made: the collector's traverse must not run Python code.
bool instances_own_type = false;

function_object* as_function(PyObject* o) { return reinterpret_cast<function_object*>(o); }

// The objects an instance owns, every one of them seen by the collector and
// dropped by clear.
PyObject* function_object::* const owned_members[] = {
    &function_object::module,      &function_object::state,    &function_object::names,
    &function_object::name,        &function_object::qualname, &function_object::module_name,
    &function_object::doc,         &function_object::defaults, &function_object::annotations,
    &function_object::signature};

int function_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    function_object* f = as_function(self);
    if (instances_own_type) Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
    for (PyObject* function_object::*member : owned_members) Py_VISIT(f->*member);
    return 0;
}

int function_clear(PyObject* self) noexcept {
    function_object* f = as_function(self);
    for (PyObject* function_object::*member : owned_members) Py_CLEAR(f->*member);
    return 0;
}

void function_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    function_clear(self);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(reinterpret_cast<PyObject*>(type));
}

PyObject* function_repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

PyObject* function_new(PyTypeObject*, PyObject*, PyObject*) noexcept {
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
    ref given_type = type_name_of(given);
    PyErr_Format(PyExc_TypeError, "Argument '%s' has incorrect type (expected %s, got %.200U)", p.name,
                 expected, given_type.get());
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
    return entry_point<PyObject*>(nullptr, [&] {
        function_object* f = as_function(self);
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
        call_frame frame(f->module, f->state);
        return f->def->run(*f->def, frame, bound).release();
    });
}

// inspect.Signature of the function, with its parameters, defaults and
// annotations, so inspect.signature and IPython's help show it.
ref build_signature(function_object* f) {
    ref inspect = import("inspect");
    ref parameter_class = getattr(inspect, "Parameter");
    ref kind = getattr(parameter_class, "POSITIONAL_OR_KEYWORD");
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
                p = call(parameter_class, {name, kind},
                         {{"default", d}, {"annotation", annotation}});
            else
                p = call(parameter_class, {name, kind}, {{"default", d}});
        } else if (annotation) {
            p = call(parameter_class, {name, kind}, {{"annotation", annotation}});
        } else {
            p = call(parameter_class, {name, kind});
        }
        list_append(parameters, p);
    }
    ref signature_class = getattr(inspect, "Signature");
    return call(signature_class, {parameters});
}

PyObject* function_getattro(PyObject* self, PyObject* name) noexcept {
    return entry_point<PyObject*>(nullptr, [&] {
        function_object* f = as_function(self);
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
    });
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
    instances_own_type = runtime_minor_version() >= 9;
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
    function_object* f = as_function(self);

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
            list_append(defaults_list, d);
        }
        if (p.annotation) {
            ref a = str(p.annotation);
            require(PyDict_SetItem(annotations, name, a));
        }
    }
    f->names = tuple_of(names).release();
    f->name = str(def.name).release();
    f->qualname = str(def.qualname ? def.qualname : def.name).release();
    f->module_name = getattr(module, "__name__").release();
    f->doc = def.doc ? str(def.doc).release() : new_ref(Py_None);
    f->defaults = PyList_Size(defaults_list) > 0
                      ? require(PyList_AsTuple(defaults_list)).release()
                      : new_ref(Py_None);
    f->annotations = annotations.release();
    f->signature = nullptr;
    return self;
}

}  // namespace py
