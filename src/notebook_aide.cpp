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
#include "contract.hpp"
#include "progress.hpp"
#include "pyapi.hpp"
#include "text.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace {

using py::call_frame;
using py::ref;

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

// The pieces of the "\t column: a, dtype:int64" lines of a frame, in column
// order, with a line feed between two lines (nothing for a frame without
// columns).
ref column_lines(const py::operand& frame_value, const description_texts& texts, py::unchanging_texts& fixed) {
    ref dtypes = py::getattr(frame_value, "dtypes");
    ref by_column = dtypes.method("to_dict");
    ref items = by_column.method("items");
    ref lines = py::new_list();
    bool first = true;
    for (PyObject* item : py::iterate(items)) {
        std::vector<ref> pair = py::unpack(item, 2);
        ref label = py::text_of(pair[0]);
        ref dtype = fixed.text_of(pair[1]);
        if (!first) py::list_append(lines, texts.newline);
        first = false;
        for (PyObject* piece : std::initializer_list<PyObject*>{texts.column_label, label, texts.dtype_label, dtype})
            py::list_append(lines, piece);
    }
    return lines;
}

using py::parameter;

struct prompt_request {
    parameter<> query{"query"};
    parameter<py::exact_str> base_prompt{"base_prompt", "str"};
    parameter<> global_variables{"global_variables", nullptr, py::value::none_()};
};

ref generate_prompt(call_frame& frame, const prompt_request& request) {
    if (py::is_none(request.global_variables)) return py::concat({request.base_prompt, request.query});

    const description_texts texts;
    ref global_variable_keys = py::new_list();
    for (PyObject* name : py::iterate(request.global_variables))
        if (described(name, texts)) py::list_append(global_variable_keys, name);

    py::unchanging_texts fixed;
    py::text_builder modules(py::interned("Modules: \n"));
    py::text_builder variables(py::interned("Variables: \n"));
    PyObject* newline = texts.newline;
    const Py_ssize_t count = PyList_Size(global_variable_keys);
    for (Py_ssize_t n = 0; n < count; ++n) {
        PyObject* name = PyList_GetItem(global_variable_keys, n);  // borrowed, kept by the list
        // The namespace is read afresh at every use, as a notebook cell would.
        auto value = [&] { return request.global_variables[name].read(); };
        ref name_text = py::text_of(name);
        ref os = frame.global("os");
        ref module_type = py::type_of(os);
        if (py::is_exactly(value(), module_type)) {
            modules.append(name_text);
            modules.append(newline);
            continue;
        }
        // Exactly a DataFrame: a subclass is described as any other variable.
        ref data_frame = frame.global("DataFrame");
        if (py::is_exactly(value(), data_frame)) {
            ref column_pieces = column_lines(value(), texts, fixed);
            ref type_name = py::getattr(py::type_of(value()), "__name__");
            ref type_name_text = py::text_of(type_name);
            for (PyObject* part : std::initializer_list<PyObject*>{texts.name_label, name_text, texts.type_label, type_name_text, newline})
                variables.append(part);
            const Py_ssize_t pieces = PyList_Size(column_pieces);
            for (Py_ssize_t k = 0; k < pieces; ++k) variables.append(PyList_GetItem(column_pieces, k));
            variables.append(newline);
            continue;
        }
        ref value_type = py::type_of(value());
        ref type_text = fixed.text_of(value_type);
        for (PyObject* part : std::initializer_list<PyObject*>{texts.name_label, name_text, texts.type_label, type_text, newline})
            variables.append(part);
    }

    ref heading = py::str(contract::context_heading);
    ref last_line = py::str(contract::context_end);
    ref separator = py::str(contract::prompt_separator);
    if (PyUnicode_Check(request.query)) {
        // One join for the whole prompt: the sections are not copied into a
        // text of their own first.
        ref parts = py::list({heading});
        py::list_extend(parts, modules.chunks());
        py::list_append(parts, newline);
        py::list_extend(parts, variables.chunks());
        for (PyObject* part :
             std::initializer_list<PyObject*>{newline, last_line, request.base_prompt, separator, request.query})
            py::list_append(parts, part);
        return py::join(parts);
    }
    // A request that is not text fails as `... + base_prompt + ": " + query` does.
    ref modules_text = py::join(modules.chunks());
    ref variables_text = py::join(variables.chunks());
    return py::concat({heading, modules_text, newline, variables_text, newline, last_line,
                       request.base_prompt, separator, request.query});
}

// ---- cells in the notebook -------------------------------------------------------

// The snippet's fixed texts (contract::code_cell_below, markdown_cell_above,
// set_text_end) are read back by the front-end extensions: they are declared
// once, with them, in contract/contract.json.
using contract::code_cell_below;
using contract::markdown_cell_above;
using contract::set_text_end;

// The payload goes into a template literal, which would read a backslash as an
// escape, a backtick as its end, "${" as a placeholder and a carriage return
// (alone or before a line feed) as a line feed. Escaped, the new cell receives
// the text character for character.
ref template_literal_body(PyObject* payload) {
    static const char* const replacements[][2] = {{"\\", "\\\\"}, {"`", "\\`"}, {"${", "\\${"}, {"\r", "\\r"}};
    ref escaped = ref::borrow(payload);
    for (const auto& r : replacements) {
        ref from = py::str(r[0]);
        ref to = py::str(r[1]);
        escaped = escaped.method("replace", {from, to});
    }
    return escaped;
}

// The classic Notebook runs the Javascript outputs of a trusted notebook again
// every time it opens it, so a snippet left in the saved notebook would insert
// its answer once more at each reopening. It is shown under a display id of
// its own, and that output is replaced at once by the answer as plain data, an
// item of `answer_mime_type` ({"cell_type", "text", "place", "id"}, `id` being
// the display id): the classic Notebook runs the snippet as it arrives and has
// no renderer for the item, so nothing runnable is saved and nothing is shown.
//
// The item already travels beside the snippet in the first display (the
// Javascript object gives it as its `_repr_mimebundle_`), so a front end with
// a renderer for the item (JupyterLab, Notebook 7, VS Code through corvane's
// extensions) prefers it and never runs the snippet, whichever of the two
// outputs it sees: VS Code merges the output changes of a running cell that
// arrive close together. Nothing waits for a front end. Outside IPython
// `display` gives back no handle; there is nothing to replace then.
using contract::answer_mime_type;

struct answer_cell {
    const char* opening;
    const char* cell_type;
    const char* place;
};

constexpr answer_cell code_below{code_cell_below, "code", "below"};
constexpr answer_cell markdown_above{markdown_cell_above, "markdown", "above"};

struct bundle_request {
    parameter<> include{"include", nullptr, py::value::none_()};
    parameter<> exclude{"exclude", nullptr, py::value::none_()};
};

// `_repr_mimebundle_(include=None, exclude=None)` of an answer's display
// object: a new dict holding the answer's item, its state (IPython adds the
// object's own formats to the dict it is given).
ref answer_bundle(call_frame& frame, const bundle_request&) { return py::require(PyDict_Copy(frame.state())); }

const py::function_def answer_bundle_def = py::function<answer_bundle>("_repr_mimebundle_", nullptr, nullptr);

// A display id no other output has: 32 hexadecimal digits, as IPython makes them.
ref new_display_id() {
    ref uuid = py::import("uuid");
    ref id = uuid.method("uuid4");
    return py::getattr(id, "hex");
}

void show_once(const call_frame& frame, PyObject* javascript, const answer_cell& cell, PyObject* text) {
    ref display_id = new_display_id();
    ref item = py::new_dict();
    item["cell_type"] = cell.cell_type;
    item["text"] = text;
    item["place"] = cell.place;
    item["id"] = display_id;
    ref data = py::new_dict();
    data[answer_mime_type] = item;
    // A display object that takes no attributes (a stand-in for IPython's)
    // is shown as it is.
    ref bundle = py::make_function(answer_bundle_def, frame.module(), data);
    if (PyObject_SetAttrString(javascript, "_repr_mimebundle_", bundle) != 0) PyErr_Clear();
    ref handle = frame.call_global("display", {javascript}, {{"display_id", display_id}});
    if (!PyObject_HasAttrString(handle, "update")) return;
    ref raw = py::boolean(true);
    handle.method("update", {data}, {{"raw", raw}});
}

void insert_cell(const call_frame& frame, const answer_cell& cell, PyObject* content) {
    ref payload = py::text_of(content);
    ref body = template_literal_body(payload);
    ref source = py::concat({cell.opening, body, set_text_end});
    ref javascript = frame.call_global("Javascript", {source});
    show_once(frame, javascript, cell, payload);
}

struct code_cell {
    parameter<> code{"code"};
};

ref display_next_cell(call_frame& frame, const code_cell& cell) {
    insert_cell(frame, code_below, cell.code);
    return py::none();
}

struct markdown_cell {
    parameter<> markdown{"markdown"};
};

ref display_previous_cell(call_frame& frame, const markdown_cell& cell) {
    insert_cell(frame, markdown_above, cell.markdown);
    return py::none();
}

// ---- the operations ----------------------------------------------------------------

ref get_prompts(call_frame& frame) {
    ref samples = frame.global("prompt_sample_list");
    ref texts = samples.method("values");
    return py::require(PySequence_List(texts));
}

// The engine's answer to `request` under `base_prompt`, in the context of the
// namespace.
ref completion(const call_frame& frame, PyObject* request, const char* base_prompt, PyObject* global_variables) {
    ref base = py::str(base_prompt);
    ref query = frame.call_global("_generate_prompt", {request},
                            {{"base_prompt", base}, {"global_variables", global_variables}});
    ref answer;
    {
        // While the engine works the asking cell shows a live line (the
        // panel keeps its own, in its box, for the same request).
        std::optional<progress::progress_line> line;
        if (!progress::progress_line::running()) line.emplace(frame);
        answer = frame.call_global("get_completion", {}, {{"prompt", query}});
    }
    return answer["completion"];
}

ref deliver(const call_frame& frame, ref answer, PyObject* jupyter_mode, const char* display_function) {
    if (!py::truth(jupyter_mode)) return answer;
    frame.call_global(display_function, {answer});
    return py::none();
}

// What optimize_code and generate_markdown are given.
struct code_request {
    parameter<py::exact_str> code{"code", "str"};
    parameter<py::dict_or_none> global_variables{"global_variables", "dict", py::value::none_()};
    parameter<> jupyter_mode{"jupyter_mode", "bool", py::value::of(true)};
};

ref optimize_code(call_frame& frame, const code_request& request) {
    ref optimized_code = completion(frame, request.code, contract::optimize_instruction,
                                    request.global_variables);
    return deliver(frame, std::move(optimized_code), request.jupyter_mode, "display_next_cell");
}

ref generate_markdown(call_frame& frame, const code_request& request) {
    ref markdown = completion(frame, request.code, contract::explain_instruction, request.global_variables);
    return deliver(frame, std::move(markdown), request.jupyter_mode, "display_previous_cell");
}

struct code_query {
    parameter<> query{"query"};
    parameter<py::dict_or_none> global_variables{"global_variables", "dict", py::value::none_()};
    parameter<> debug_mode{"debug_mode", "bool", py::value::of(false)};
    parameter<> jupyter_mode{"jupyter_mode", "bool", py::value::of(true)};
};

ref generate_code_completion(call_frame& frame, const code_query& request) {
    const char* base_prompt = py::truth(request.debug_mode) ? contract::debug_instruction : contract::code_instruction;
    ref code = completion(frame, request.query, base_prompt, request.global_variables);
    if (py::truth(request.debug_mode)) {
        ref heading = py::str("You can try this:\n");
        frame.print({heading, code});
        return py::none();
    }
    return deliver(frame, std::move(code), request.jupyter_mode, "display_next_cell");
}

// ---- the code-generation panel ---------------------------------------------------
//
// Each panel has its own record (a dict) shared by its two callbacks: the
// namespace it was given (a reference, so a click sees the variables defined
// since), the dropdown and the text area.

struct button_click {
    parameter<> b{"b"};
};

// While it lives, the module's `print` writes into `buffer`; the module's
// namespace is as before afterwards, also when the call in between raised
// (its exception is kept).
class print_into {
public:
    print_into(const call_frame& frame, PyObject* buffer) : module_(frame.module()) {
        ref functools = py::import("functools");
        ref partial = py::getattr(functools, "partial");
        ref builtin_print = py::builtin("print");
        ref to_buffer = py::call(partial, {builtin_print}, {{"file", buffer}});
        frame.set_global("print", to_buffer);
    }
    ~print_into() {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        if (PyObject_DelAttrString(module_, "print") != 0) PyErr_Clear();
        PyErr_Restore(type, value, traceback);
    }
    print_into(const print_into&) = delete;
    print_into& operator=(const print_into&) = delete;

private:
    PyObject* module_;
};

ref on_button_clicked(call_frame& frame, const button_click&) {
    ref drop_down = frame.state()["prompt_drop_down"];
    ref selected = drop_down.attr("value");
    const bool debug_mode = selected == contract::debug_option;
    ref textbox = frame.state()["question_textbox"];
    ref query = textbox.attr("value");
    ref global_variables = frame.state()["global_variables"];
    auto request = [&] {
        frame.call_global("generate_code_completion", {},
                          {{"query", query},
                           {"global_variables", global_variables},
                           {"debug_mode", debug_mode},
                           {"jupyter_mode", Py_True}});
    };
    // What the debugging answer prints is shown as a display of that text:
    // VS Code's Jupyter extension shows no printed output of a widget
    // callback, only what it displays (in the widget's cell); the classic
    // Notebook and JupyterLab show either under the panel. A `print` the
    // module was given (rebound by its user) is left to print.
    // The request's live line goes into the panel's own box: a widget
    // callback has no output area of its own in JupyterLab.
    ref box = frame.state()["box_layout"];
    if (!debug_mode || PyObject_HasAttrString(frame.module(), "print")) {
        progress::progress_line line(frame, box);
        request();
        return py::none();
    }
    ref buffer = py::import("io").method("StringIO");
    {
        print_into capture(frame, buffer);
        progress::progress_line line(frame, box);
        request();
    }
    ref text = buffer.method("getvalue");
    if (py::truth(text)) {
        ref data = py::new_dict();
        data["text/plain"] = text;
        ref raw = py::boolean(true);
        frame.call_global("display", {data}, {{"raw", raw}});
    }
    return py::none();
}

struct value_change {
    parameter<> change{"change"};
};

ref update_text_box(call_frame& frame, const value_change& event) {
    ref selected_value = event.change["new"];
    ref textbox = frame.state()["question_textbox"];
    if (selected_value == contract::prompt_option) {
        py::setattr(textbox, "placeholder", "Type your code generation query here.");
    } else if (selected_value == contract::debug_option) {
        py::setattr(textbox, "placeholder", "Enter your error response here.");
    } else {
        py::setattr(textbox, "placeholder", "Type your code generation query here.");
        ref samples = frame.global("prompt_sample_list");
        ref sample = samples[selected_value];
        py::setattr(textbox, "value", sample);
    }
    return py::none();
}

const py::function_def on_button_clicked_def = py::function<on_button_clicked>(
    "on_button_clicked", "generate_code.<locals>.on_button_clicked",
    "\n        Update the box on the submission of the query\n        :param b: button \n        :return:\n        ");

const py::function_def update_text_box_def = py::function<update_text_box>(
    "update_text_box", "generate_code.<locals>.update_text_box",
    "\n        Update the text box with the selected value\n        :param change: change in the value of the drop "
    "down\n        :return: None\n        ");

ref widget(const call_frame& frame, const char* kind, std::initializer_list<py::operand> args,
           std::initializer_list<py::kwarg> kwargs) {
    ref widgets = frame.global("widgets");
    ref factory = py::getattr(widgets, kind);
    return factory(args, kwargs);
}

struct panel_request {
    parameter<> global_variables{"global_variables", nullptr, py::value::none_()};
};

ref generate_code(call_frame& frame, const panel_request& request) {
    ref record = py::new_dict();
    record["global_variables"] = request.global_variables;

    ref options = py::list({contract::prompt_option, contract::debug_option});
    {
        ref samples = frame.global("prompt_sample_list");
        ref titles = samples.method("keys");
        for (PyObject* title : py::iterate(titles)) py::list_append(options, title);
    }

    ref prompt_drop_down =
        widget(frame, "Dropdown", {}, {{"options", options}, {"description", "Select Prompt:"}});
    record["prompt_drop_down"] = prompt_drop_down;
    // "Select Prompt:" is wider than the toolkit's fixed label column, which
    // would cut it to "Select Pro...": the label takes the width it needs.
    ref style = prompt_drop_down.attr("style");
    py::setattr(style, "description_width", "initial");
    ref or_text = widget(frame, "HTML", {}, {{"value", "<strong>OR</strong>"}});
    ref rows = py::integer(3);
    ref question_textbox = widget(frame, "Textarea", {},
                                  {{"value", ""},
                                   {"placeholder", "Type your code generation query here"},
                                   {"description", "Query:"},
                                   {"rows", rows}});
    record["question_textbox"] = question_textbox;
    ref submit_button = widget(frame, "Button", {}, {{"description", contract::submit_label}});

    ref on_click_handler = py::make_function(on_button_clicked_def, frame.module(), record);
    ref update_handler = py::make_function(update_text_box_def, frame.module(), record);

    prompt_drop_down.method("observe", {update_handler}, {{"names", "value"}});
    ref children = py::list({prompt_drop_down, or_text, question_textbox, submit_button});
    ref box_layout = widget(frame, "VBox", {children}, {});
    record["box_layout"] = box_layout;
    frame.call_global("display", {box_layout});
    submit_button.method("on_click", {on_click_handler});
    return py::none();
}

// ---- the module --------------------------------------------------------------------

// The module's functions, in the order the module binds them.

const py::module_function get_prompts_def = py::function<get_prompts>(
    "get_prompts", nullptr, "\n    Get the list of prompts\n    :return:\n    ");

const py::module_function optimize_code_def = py::function<optimize_code>(
    "optimize_code", nullptr,
    "\n    Optimize the code\n    :param code: code to be optimized\n    :param global_variables: global variables to "
    "be used in the code\n    :param jupyter_mode: If the user is using a jupyter notebook or not\n    :return:\n    ");

const py::module_function generate_markdown_def = py::function<generate_markdown>(
    "generate_markdown", nullptr,
    "\n    Generate the markdown for the code\n    :param code: code to be converted to markdown\n    :param "
    "global_variables: global variables to be used in the code\n    :param jupyter_mode: If the user is using a "
    "jupyter notebook or not\n    :return:\n    ");

const py::module_function generate_code_completion_def = py::function<generate_code_completion>(
    "generate_code_completion", nullptr,
    "\n    Call the completion function to generate the code\n    :param query: query from the user\n    :param "
    "jupyter_mode: If the user is using a jupyter notebook or not\n    :param global_variables: global variables to "
    "be used in the code\n    :param debug_mode: If the user is debugging the code\n    :return:\n    ");

const py::module_function display_previous_cell_def =
    py::function<display_previous_cell>("display_previous_cell", nullptr, nullptr);

const py::module_function display_next_cell_def = py::function<display_next_cell>(
    "display_next_cell", nullptr,
    "\n    Add the code to the next cell\n    :param code: code to be added to next cell\n    :return:\n    ");

const py::module_function generate_code_def = py::function<generate_code>(
    "generate_code", nullptr, "\n    Generate the code using the GPT-3 API\n    :return:\n    ");

const py::module_function generate_prompt_def = py::function<generate_prompt>("_generate_prompt", nullptr, nullptr);

void exec(PyObject* module) {
    ref widgets = py::import("ipywidgets");
    py::bind(module, "widgets", widgets);
    py::bind_import_from(module, "IPython.display", "display");
    py::bind_import_from(module, "IPython.display", "Javascript");
    // Nothing here calls it; importing it keeps it a requirement of the module.
    py::bind_import(module, "openai");
    py::bind_import(module, "os");
    py::bind_import_from(module, "pandas", "DataFrame");
    ref samples = py::import_from("corvane.velmora_gpt_sdk.task_catalog", "prompts_list");
    py::bind(module, "prompt_sample_list", samples);
    py::bind_import_from(module, "corvane.validation.account_login", "authenticate_credentials");
    // Loading endpoints logs in once already.
    py::bind_import_from(module, "corvane.velmora_gpt_sdk.endpoints", "get_completion");

    // A second resolution, so the assistant starts with credentials that are
    // good now; its result is not kept.
    ref login = py::getattr(module, "authenticate_credentials");
    login();
}

}  // namespace

CORVANE_MODULE(notebook_aide, exec)
