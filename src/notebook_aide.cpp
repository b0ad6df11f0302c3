// corvane.velmora_gpt_sdk.notebook_aide: the assistant as the notebook sees it.
//
// Each operation describes the notebook's namespace (its modules, variables
// and every data frame's column dtypes) in front of a fixed instruction and
// the user's text, asks the engine through endpoints.get_completion, and
// delivers the answer: as a new cell (through Javascript run by the classic
// notebook front end), returned, or printed. generate_code shows a panel of
// widgets that drives generate_code_completion.
//
// Every function looks its collaborators up in the module namespace at the
// time of the call (`widgets`, `display`, `Javascript`, `os`, `DataFrame`,
// `prompt_sample_list`, `get_completion` and the module's own functions), so
// rebinding one of them takes effect on the next call.
#include "pyapi.hpp"

#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using py::call_frame;
using py::ref;

ref text(const char* t) { return py::str(t); }

// ---- the notebook context ------------------------------------------------------

// The fixed texts of the description, looked up once per description rather
// than once per name.
struct description_texts {
    PyObject* underscore = py::interned("_");
    PyObject* shell_names[4] = {py::interned("In"), py::interned("Out"), py::interned("quit"), py::interned("exit")};
    PyObject* newline = py::interned("\n");
    PyObject* name_label = py::interned("name: ");
    PyObject* type_label = py::interned(", type: ");
    PyObject* column_label = py::interned("\t column: ");
    PyObject* dtype_label = py::interned(", dtype:");
};

// The names the description leaves out: the interpreter's and the shell's own
// (dunder and output-history names, In, Out, quit, exit) and, with them, every
// user name that contains an underscore.
bool described(PyObject* name, const description_texts& texts) {
    if (py::contains(name, texts.underscore)) return false;
    for (PyObject* shell_name : texts.shell_names)
        if (py::equals(name, shell_name)) return false;
    return true;
}

bool is_exactly(PyObject* value, PyObject* type) {
    return reinterpret_cast<PyObject*>(Py_TYPE(value)) == type;
}

ref type_of(PyObject* value) { return ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(value))); }

void append(PyObject* parts, PyObject* text) { py::list_append(parts, text); }

// parts += more, for two lists.
void extend(PyObject* parts, PyObject* more) {
    const Py_ssize_t end = PyList_Size(parts);
    py::require(PyList_SetSlice(parts, end, end, more));
}

// Texts that cannot change while one description is made, each asked for
// once per description: numpy's dtypes, whose text numpy works out in Python
// (several microseconds each) while the frames of a notebook repeat the same
// few dtypes column after column, and classes of the plain metaclass `type`,
// whose text is the interpreter's own repr of the class (the variables of a
// notebook have a handful of types between them). Anything else (pandas' own
// dtypes, other metaclasses, whatever a frame's dtypes hold) is asked every
// time.
class unchanging_texts {
public:
    unchanging_texts() {
        // Only a numpy that is loaded already: nothing is imported for this.
        PyObject* loaded = PyImport_GetModuleDict();                                         // borrowed
        PyObject* numpy = loaded ? PyDict_GetItem(loaded, py::interned("numpy")) : nullptr;  // borrowed
        if (!numpy) return;
        ref dtype = ref::steal(PyObject_GetAttr(numpy, py::interned("dtype")));
        if (!dtype) {
            PyErr_Clear();
            return;
        }
        if (PyType_Check(dtype.get())) numpy_dtype_ = std::move(dtype);
    }

    ref text_of(PyObject* value) {
        auto found = known_.find(value);
        if (found != known_.end()) return found->second.second.copy();
        if (!unchanging(value)) return py::text_of(value);
        ref text = py::text_of(value);
        // The value is held as long as its text, so its address is not reused.
        known_.emplace(value, std::make_pair(ref::borrow(value), text.copy()));
        return text;
    }

private:
    bool unchanging(PyObject* value) {
        PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
        if (type == reinterpret_cast<PyObject*>(&PyType_Type)) return true;
        if (!numpy_dtype_) return false;
        if (type == last_type_.get()) return last_answer_;
        last_type_ = ref::borrow(type);
        last_answer_ = PyType_IsSubtype(Py_TYPE(value), reinterpret_cast<PyTypeObject*>(numpy_dtype_.get()));
        return last_answer_;
    }

    ref numpy_dtype_;
    // The type asked about last (held, so its address is not reused): the
    // columns of a frame come in runs of one dtype class.
    ref last_type_;
    bool last_answer_ = false;
    std::unordered_map<PyObject*, std::pair<ref, ref>> known_;
};

// The pieces of the "\t column: a, dtype:int64" lines of a frame, in column
// order, with a line feed between two lines (nothing for a frame without
// columns).
ref column_lines(PyObject* frame_value, const description_texts& texts, unchanging_texts& fixed) {
    ref dtypes = py::getattr(frame_value, "dtypes");
    ref by_column = py::call_method(dtypes.get(), "to_dict");
    ref items = py::call_method(by_column.get(), "items");
    ref iterator = py::require(PyObject_GetIter(items.get()));
    ref lines = py::new_list();
    for (bool first = true;; first = false) {
        ref item = ref::steal(PyIter_Next(iterator.get()));
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set{};
            break;
        }
        std::vector<ref> pair = py::unpack(item.get(), 2);
        ref label = py::text_of(pair[0].get());
        ref dtype = fixed.text_of(pair[1].get());
        if (!first) append(lines.get(), texts.newline);
        append(lines.get(), texts.column_label);
        append(lines.get(), label.get());
        append(lines.get(), texts.dtype_label);
        append(lines.get(), dtype.get());
    }
    return lines;
}

ref joined(PyObject* parts) { return py::require(PyUnicode_Join(py::interned(""), parts)); }

// A section of the description: it grows by a few pieces per name, so its
// text is made by joining, never by concatenating it again for each name
// (which would cost n^2 for n names). The pieces are joined a few thousand at
// a time, while they are still in the cache, and those chunks once at the
// end: a namespace of 100,000 names makes about a million pieces, and joining
// them all at the end would read each one back from main memory.
class text_builder {
public:
    explicit text_builder(PyObject* first) { append(first); }

    void append(PyObject* piece) {
        py::list_append(pending_.get(), piece);
        if (PyList_Size(pending_.get()) >= chunk_pieces) flush();
    }

    // The section's text, in chunks (a list of str).
    PyObject* chunks() {
        flush();
        return chunks_.get();
    }

private:
    static constexpr Py_ssize_t chunk_pieces = 4096;

    void flush() {
        const Py_ssize_t pieces = PyList_Size(pending_.get());
        if (pieces == 0) return;
        ref chunk = joined(pending_.get());
        py::list_append(chunks_.get(), chunk.get());
        py::require(PyList_SetSlice(pending_.get(), 0, pieces, nullptr));
    }

    ref pending_ = py::new_list();
    ref chunks_ = py::new_list();
};

ref generate_prompt(call_frame& frame) {
    PyObject* query = frame.arg(0);
    PyObject* base_prompt = frame.arg(1);
    PyObject* global_variables = frame.arg(2);
    if (py::is_none(global_variables)) return py::concat({base_prompt, query});

    const description_texts texts;
    ref global_variable_keys = py::new_list();
    {
        ref iterator = py::require(PyObject_GetIter(global_variables));
        for (;;) {
            ref name = ref::steal(PyIter_Next(iterator.get()));
            if (!name) {
                if (PyErr_Occurred()) throw py::error_already_set{};
                break;
            }
            if (described(name.get(), texts)) py::list_append(global_variable_keys.get(), name.get());
        }
    }

    unchanging_texts fixed;
    text_builder modules(py::interned("Modules: \n"));
    text_builder variables(py::interned("Variables: \n"));
    PyObject* newline = texts.newline;
    const Py_ssize_t count = PyList_Size(global_variable_keys.get());
    for (Py_ssize_t n = 0; n < count; ++n) {
        PyObject* name = PyList_GetItem(global_variable_keys.get(), n);  // borrowed, kept by the list
        // The namespace is read afresh at every use, as a notebook cell would.
        auto value = [&] { return py::getitem(global_variables, name); };
        ref name_text = py::text_of(name);
        ref os = frame.global("os");
        ref module_type = type_of(os.get());
        if (is_exactly(value().get(), module_type.get())) {
            modules.append(name_text.get());
            modules.append(newline);
            continue;
        }
        // Exactly a DataFrame: a subclass is described as any other variable.
        ref data_frame = frame.global("DataFrame");
        if (is_exactly(value().get(), data_frame.get())) {
            ref column_pieces = column_lines(value().get(), texts, fixed);
            ref type_name = py::getattr(type_of(value().get()).get(), "__name__");
            ref type_name_text = py::text_of(type_name.get());
            for (PyObject* part : {texts.name_label, name_text.get(), texts.type_label, type_name_text.get(), newline})
                variables.append(part);
            const Py_ssize_t pieces = PyList_Size(column_pieces.get());
            for (Py_ssize_t k = 0; k < pieces; ++k) variables.append(PyList_GetItem(column_pieces.get(), k));
            variables.append(newline);
            continue;
        }
        ref type_text = fixed.text_of(type_of(value().get()).get());
        for (PyObject* part : {texts.name_label, name_text.get(), texts.type_label, type_text.get(), newline})
            variables.append(part);
    }

    ref heading = text("Given below are the modules and the variables that I have used:\n");
    ref last_line = text("Use them as context and ");
    ref separator = text(": ");
    if (PyUnicode_Check(query)) {
        // One join for the whole prompt: the sections are not copied into a
        // text of their own first.
        ref parts = py::list({heading.get()});
        extend(parts.get(), modules.chunks());
        append(parts.get(), newline);
        extend(parts.get(), variables.chunks());
        for (PyObject* part : {newline, last_line.get(), base_prompt, separator.get(), query}) append(parts.get(), part);
        return joined(parts.get());
    }
    // A request that is not text fails as `... + base_prompt + ": " + query` does.
    ref modules_text = joined(modules.chunks());
    ref variables_text = joined(variables.chunks());
    return py::concat({heading.get(), modules_text.get(), newline, variables_text.get(), newline, last_line.get(),
                       base_prompt, separator.get(), query});
}

// ---- cells in the notebook -------------------------------------------------------

constexpr const char* code_cell_below =
    "\n        var code_cell = Jupyter.notebook.insert_cell_below('code');\n        code_cell.set_text(`";
constexpr const char* markdown_cell_above =
    "\n        var code_cell = Jupyter.notebook.insert_cell_above('markdown');\n        code_cell.set_text(`";
constexpr const char* set_text_end = "`);\n        code_cell.focus_cell();\n    ";

// The payload goes into a template literal, which would read a backslash as an
// escape, a backtick as its end, "${" as a placeholder and a carriage return
// (alone or before a line feed) as a line feed. Escaped, the new cell receives
// the text character for character.
ref template_literal_body(PyObject* payload) {
    static const char* const replacements[][2] = {{"\\", "\\\\"}, {"`", "\\`"}, {"${", "\\${"}, {"\r", "\\r"}};
    ref escaped = ref::borrow(payload);
    for (const auto& r : replacements) {
        ref from = text(r[0]);
        ref to = text(r[1]);
        escaped = py::call_method(escaped.get(), "replace", {from.get(), to.get()});
    }
    return escaped;
}

// The classic Notebook runs the Javascript outputs of a trusted notebook again
// every time it opens it, so a snippet left in the saved notebook would insert
// its answer once more at each reopening. It is shown under a display id and,
// as soon as it has been shown, that output is replaced by an empty one: the
// front end runs the snippet once, as it arrives, and nothing runnable is
// saved. Outside IPython `display` gives back no handle; there is nothing to
// replace then.
void show_once(const call_frame& frame, PyObject* javascript) {
    ref with_display_id = py::boolean(true);
    ref handle = frame.call_global("display", {javascript}, {{"display_id", with_display_id.get()}});
    if (!PyObject_HasAttrString(handle.get(), "update")) return;
    ref empty = py::new_dict();
    ref raw = py::boolean(true);
    py::call_method(handle.get(), "update", {empty.get()}, {{"raw", raw.get()}});
}

void insert_cell(const call_frame& frame, const char* opening, PyObject* content) {
    ref payload = py::text_of(content);
    ref body = template_literal_body(payload.get());
    ref source = py::concat({text(opening).get(), body.get(), text(set_text_end).get()});
    ref javascript = frame.call_global("Javascript", {source.get()});
    show_once(frame, javascript.get());
}

ref display_next_cell(call_frame& frame) {
    insert_cell(frame, code_cell_below, frame.arg(0));
    return py::none();
}

ref display_previous_cell(call_frame& frame) {
    insert_cell(frame, markdown_cell_above, frame.arg(0));
    return py::none();
}

// ---- the operations ----------------------------------------------------------------

ref get_prompts(call_frame& frame) {
    ref samples = frame.global("prompt_sample_list");
    ref texts = py::call_method(samples.get(), "values");
    return py::require(PySequence_List(texts.get()));
}

// The engine's answer to `request` under `base_prompt`, in the context of the
// namespace.
ref completion(const call_frame& frame, PyObject* request, const char* base_prompt, PyObject* global_variables) {
    ref base = text(base_prompt);
    ref query = frame.call_global("_generate_prompt", {request},
                            {{"base_prompt", base.get()}, {"global_variables", global_variables}});
    ref answer = frame.call_global("get_completion", {}, {{"prompt", query.get()}});
    return py::getitem(answer.get(), "completion");
}

ref deliver(const call_frame& frame, ref answer, PyObject* jupyter_mode, const char* display_function) {
    if (!py::truth(jupyter_mode)) return answer;
    frame.call_global(display_function, {answer.get()});
    return py::none();
}

ref optimize_code(call_frame& frame) {
    ref optimized_code =
        completion(frame, frame.arg(0), "Optimize the following code to be more efficient: ", frame.arg(1));
    return deliver(frame, std::move(optimized_code), frame.arg(2), "display_next_cell");
}

ref generate_markdown(call_frame& frame) {
    ref markdown = completion(frame, frame.arg(0),
                              "Explain the below given code and generate your answer in a proper markdown format "
                              "that is easiy understand for coders and non coders alike:\n",
                              frame.arg(1));
    return deliver(frame, std::move(markdown), frame.arg(2), "display_previous_cell");
}

ref generate_code_completion(call_frame& frame) {
    PyObject* debug_mode = frame.arg(2);
    const char* base_prompt = py::truth(debug_mode) ? "Debug the below given error and tell me how I can resolve it: \n"
                                                    : "Write python code for: ";
    ref code = completion(frame, frame.arg(0), base_prompt, frame.arg(1));
    if (py::truth(debug_mode)) {
        ref heading = text("You can try this:\n");
        frame.print({heading.get(), code.get()});
        return py::none();
    }
    return deliver(frame, std::move(code), frame.arg(3), "display_next_cell");
}

// ---- the code-generation panel ---------------------------------------------------
//
// Each panel has its own record (a dict) shared by its two callbacks: the
// namespace it was given (a reference, so a click sees the variables defined
// since), the dropdown and the text area.

ref record_item(const call_frame& frame, const char* key) { return py::getitem(frame.state(), key); }

ref on_button_clicked(call_frame& frame) {
    ref drop_down = record_item(frame, "prompt_drop_down");
    ref selected = py::getattr(drop_down.get(), "value");
    const bool debug_mode = py::equals(selected.get(), "Debug Code");
    ref textbox = record_item(frame, "question_textbox");
    ref query = py::getattr(textbox.get(), "value");
    ref global_variables = record_item(frame, "global_variables");
    frame.call_global("generate_code_completion", {},
                {{"query", query.get()},
                 {"global_variables", global_variables.get()},
                 {"debug_mode", py::boolean(debug_mode).get()},
                 {"jupyter_mode", Py_True}});
    return py::none();
}

ref update_text_box(call_frame& frame) {
    ref selected_value = py::getitem(frame.arg(0), "new");
    ref textbox = record_item(frame, "question_textbox");
    if (py::equals(selected_value.get(), "Select the prompt")) {
        py::setattr(textbox.get(), "placeholder", text("Type your code generation query here.").get());
    } else if (py::equals(selected_value.get(), "Debug Code")) {
        py::setattr(textbox.get(), "placeholder", text("Enter your error response here.").get());
    } else {
        py::setattr(textbox.get(), "placeholder", text("Type your code generation query here.").get());
        ref samples = frame.global("prompt_sample_list");
        ref sample = py::getitem(samples.get(), selected_value.get());
        py::setattr(textbox.get(), "value", sample.get());
    }
    return py::none();
}

const py::function_def on_button_clicked_def{
    "on_button_clicked", "generate_code.<locals>.on_button_clicked",
    "\n        Update the box on the submission of the query\n        :param b: button \n        :return:\n        ",
    {{"b"}},
    on_button_clicked};

const py::function_def update_text_box_def{
    "update_text_box", "generate_code.<locals>.update_text_box",
    "\n        Update the text box with the selected value\n        :param change: change in the value of the drop "
    "down\n        :return: None\n        ",
    {{"change"}},
    update_text_box};

ref widget(const call_frame& frame, const char* kind, std::initializer_list<PyObject*> args,
           std::initializer_list<py::kwarg> kwargs) {
    ref widgets = frame.global("widgets");
    ref factory = py::getattr(widgets.get(), kind);
    return py::call(factory.get(), args, kwargs);
}

ref generate_code(call_frame& frame) {
    ref record = py::new_dict();
    py::dict_set(record.get(), "global_variables", frame.arg(0));

    ref options = py::list({text("Select the prompt").get(), text("Debug Code").get()});
    {
        ref samples = frame.global("prompt_sample_list");
        ref titles = py::call_method(samples.get(), "keys");
        ref iterator = py::require(PyObject_GetIter(titles.get()));
        for (;;) {
            ref title = ref::steal(PyIter_Next(iterator.get()));
            if (!title) {
                if (PyErr_Occurred()) throw py::error_already_set{};
                break;
            }
            py::list_append(options.get(), title.get());
        }
    }

    ref prompt_drop_down =
        widget(frame, "Dropdown", {}, {{"options", options.get()}, {"description", text("Select Prompt:").get()}});
    py::dict_set(record.get(), "prompt_drop_down", prompt_drop_down.get());
    // "Select Prompt:" is wider than the toolkit's fixed label column, which
    // would cut it to "Select Pro...": the label takes the width it needs.
    py::setattr(py::getattr(prompt_drop_down.get(), "style").get(), "description_width", text("initial").get());
    ref or_text = widget(frame, "HTML", {}, {{"value", text("<strong>OR</strong>").get()}});
    ref rows = py::integer(3);
    ref question_textbox = widget(frame, "Textarea", {},
                                  {{"value", text("").get()},
                                   {"placeholder", text("Type your code generation query here").get()},
                                   {"description", text("Query:").get()},
                                   {"rows", rows.get()}});
    py::dict_set(record.get(), "question_textbox", question_textbox.get());
    ref submit_button = widget(frame, "Button", {}, {{"description", text("Submit").get()}});

    ref on_click_handler = py::make_function(on_button_clicked_def, frame.module(), record.get());
    ref update_handler = py::make_function(update_text_box_def, frame.module(), record.get());

    py::call_method(prompt_drop_down.get(), "observe", {update_handler.get()}, {{"names", text("value").get()}});
    ref children = py::list({prompt_drop_down.get(), or_text.get(), question_textbox.get(), submit_button.get()});
    ref box_layout = widget(frame, "VBox", {children.get()}, {});
    frame.call_global("display", {box_layout.get()});
    py::call_method(submit_button.get(), "on_click", {on_click_handler.get()});
    return py::none();
}

// ---- the module --------------------------------------------------------------------

const py::function_def get_prompts_def{"get_prompts", nullptr, "\n    Get the list of prompts\n    :return:\n    ",
                                       {}, get_prompts};

const py::param namespace_param{"global_variables", "dict", py::accepts::none_or_exact_dict};
const py::param code_param{"code", "str", py::accepts::exact_str};
const py::param jupyter_mode_param = py::optional({"jupyter_mode", "bool"}, py::value::of(true));

const py::function_def optimize_code_def{
    "optimize_code", nullptr,
    "\n    Optimize the code\n    :param code: code to be optimized\n    :param global_variables: global variables to "
    "be used in the code\n    :param jupyter_mode: If the user is using a jupyter notebook or not\n    :return:\n    ",
    {code_param, py::optional(namespace_param, py::value::none_()), jupyter_mode_param},
    optimize_code};

const py::function_def generate_markdown_def{
    "generate_markdown", nullptr,
    "\n    Generate the markdown for the code\n    :param code: code to be converted to markdown\n    :param "
    "global_variables: global variables to be used in the code\n    :param jupyter_mode: If the user is using a "
    "jupyter notebook or not\n    :return:\n    ",
    {code_param, py::optional(namespace_param, py::value::none_()), jupyter_mode_param},
    generate_markdown};

const py::function_def generate_code_completion_def{
    "generate_code_completion", nullptr,
    "\n    Call the completion function to generate the code\n    :param query: query from the user\n    :param "
    "jupyter_mode: If the user is using a jupyter notebook or not\n    :param global_variables: global variables to "
    "be used in the code\n    :param debug_mode: If the user is debugging the code\n    :return:\n    ",
    {{"query"}, py::optional(namespace_param, py::value::none_()),
     py::optional({"debug_mode", "bool"}, py::value::of(false)), jupyter_mode_param},
    generate_code_completion};

const py::function_def display_previous_cell_def{"display_previous_cell", nullptr, nullptr, {{"markdown"}},
                                                 display_previous_cell};

const py::function_def display_next_cell_def{
    "display_next_cell", nullptr,
    "\n    Add the code to the next cell\n    :param code: code to be added to next cell\n    :return:\n    ",
    {{"code"}},
    display_next_cell};

const py::function_def generate_code_def{"generate_code", nullptr,
                                         "\n    Generate the code using the GPT-3 API\n    :return:\n    ",
                                         {py::optional({"global_variables"}, py::value::none_())},
                                         generate_code};

const py::function_def generate_prompt_def{
    "_generate_prompt", nullptr, nullptr,
    {{"query"}, {"base_prompt", "str", py::accepts::exact_str}, py::optional({"global_variables"}, py::value::none_())},
    generate_prompt};

void exec(PyObject* module) {
    ref widgets = py::import("ipywidgets");
    py::bind(module, "widgets", widgets.get());
    py::bind_import_from(module, "IPython.display", "display");
    py::bind_import_from(module, "IPython.display", "Javascript");
    // Nothing here calls it; importing it keeps it a requirement of the module.
    py::bind_import(module, "openai");
    py::bind_import(module, "os");
    py::bind_import_from(module, "pandas", "DataFrame");
    ref samples = py::import_from("corvane.velmora_gpt_sdk.task_catalog", "prompts_list");
    py::bind(module, "prompt_sample_list", samples.get());
    py::bind_import_from(module, "corvane.validation.account_login", "authenticate_credentials");
    // Loading endpoints logs in once already.
    py::bind_import_from(module, "corvane.velmora_gpt_sdk.endpoints", "get_completion");

    // A second resolution, so the assistant starts with credentials that are
    // good now; its result is not kept.
    ref login = py::getattr(module, "authenticate_credentials");
    py::call(login.get());

    for (const py::function_def* def : {&get_prompts_def, &optimize_code_def, &generate_markdown_def,
                                        &generate_code_completion_def, &display_previous_cell_def,
                                        &display_next_cell_def, &generate_code_def, &generate_prompt_def})
        py::define(module, *def);
}

}  // namespace

CORVANE_MODULE(notebook_aide, exec)
