// The live line of notebook_aide while an engine request is out.
//
// Two daemon threads run beside the request, each a function of this file,
// sharing one dict (`state`) with the kernel's thread:
//
//  * the watcher shows the line and renews it: first after
//    `first_shown_after` (a request answered sooner shows nothing at all),
//    then whenever its text changes, looked at every `look_every`; the
//    seconds change it at least once a second;
//  * the follower reads the tenant service's progress of the request (from
//    the moment the line shows),
//    GET <engine base URL>/get-completion/progress with the request's own
//    bearer header, a stream of `data: <json>` events ({"stage": "sent"},
//    {"stage": "writing", "tokens": N}, {"stage": "checking"},
//    {"stage": "repairing", "repair": k, "of": n}, {"stage": "done"}), and
//    keeps the stage it last read in `state`. A service without that route,
//    or one that cannot be reached, leaves the stage unknown: the line shows
//    the seconds alone.
//
// Neither thread may disturb the request: everything they raise is dropped
// (nothing is printed, the token is only ever in the GET's header) and the
// engine request itself is sent as before. When the request returns or
// raises, the kernel's thread stops both under the state's lock (after it,
// nothing of theirs is shown), cuts the follower's stream, and replaces the
// line by an item that says it is finished: corvane's JupyterLab extension
// drops that output, and in the classic Notebook the line's own HTML has set
// up its removal, so a saved notebook keeps none of it (VS Code lets no
// extension change a cell's outputs: there the finished item stays, shown as
// nothing).
#include "progress.hpp"

#include "contract.hpp"

#include <cmath>
#include <string>

namespace progress {
namespace {

using py::call_frame;
using py::handle;
using py::ref;

constexpr double first_shown_after = 0.2;
constexpr double look_every = 0.25;
// The follower's GET: a connection is made within 3 s, and a stream that
// stays quiet for 2 s is opened again (the service then reports the same
// request's stage afresh), so that a stopped follower never waits longer.
constexpr double stream_connect_timeout = 3.0;
constexpr double stream_quiet_timeout = 2.0;
constexpr double watcher_join_timeout = 1.0;
constexpr const char progress_path[] = "/get-completion/progress";
constexpr const char middle_dot[] = "\xc2\xb7";

// Lines being kept now; touched on the kernel's thread only.
int running_lines = 0;

// ---- the line ---------------------------------------------------------------------

std::string count_of(long n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// "corvane: the model is writing (212 tokens) · 7 s", from the stage the
// follower keeps (fixed texts and numbers only: nothing the service sends is
// shown as it came).
std::string line_text(handle state, long seconds) {
    ref stage = state["stage"];
    std::string what = "waiting for the answer";
    long tokens = 0, repair = 0, of = 0;
    if (stage == "sent") {
        what = "the request is sent";
    } else if (stage == "writing") {
        what = "the model is writing";
        ref count = state["tokens"];
        if (py::as_long(count, tokens)) what += " (" + count_of(tokens, "token", "tokens") + ")";
    } else if (stage == "checking") {
        what = "checking the answer";
    } else if (stage == "repairing") {
        what = "repairing the answer";
        ref k = state["repair"];
        ref n = state["of"];
        if (py::as_long(k, repair) && py::as_long(n, of))
            what += " (" + std::to_string(repair) + " of " + std::to_string(of) + ")";
    } else if (stage == "done") {
        what = "the answer is in";
    }
    return "corvane: " + what + " " + middle_dot + " " + std::to_string(seconds) + " s";
}

// The classic Notebook's part of the line (the extensions render corvane's
// item in its place, so it runs nowhere else): once per page, a listener
// that takes a finished line out of its cell's output area as soon as the
// area has applied the update, and moves the places of the area's later
// display ids down by one. The update it waits for carries an empty HTML,
// which the area puts where the line was.
constexpr const char classic_dropper[] =
    "<script>\n"
    "(function () {\n"
    "    var events = window.Jupyter && Jupyter.notebook && Jupyter.notebook.events;\n"
    "    if (!events || window.corvaneDropsFinishedLines) { return; }\n"
    "    window.corvaneDropsFinishedLines = true;\n"
    "    events.on('output_updated.OutputArea', function (event, update) {\n"
    "        var item = update.output.data && update.output.data['MIME'];\n"
    "        var area = update.output_area;\n"
    "        var targets = item && item.done && area._display_id_targets[item.id];\n"
    "        if (!targets) { return; }\n"
    "        delete area._display_id_targets[item.id];\n"
    "        targets.sort(function (a, b) { return b.index - a.index; }).forEach(function (target) {\n"
    "            area.outputs.splice(target.index, 1);\n"
    "            $(target.element).remove();\n"
    "            Object.keys(area._display_id_targets).forEach(function (other) {\n"
    "                area._display_id_targets[other].forEach(function (t) {\n"
    "                    if (t.index > target.index) { t.index -= 1; }\n"
    "                });\n"
    "            });\n"
    "        });\n"
    "    });\n"
    "})();\n"
    "</script>";

std::string classic_script() {
    std::string script = classic_dropper;
    const std::string mark = "MIME";
    script.replace(script.find(mark), mark.size(), contract::progress_mime_type);
    return script;
}

// The line as an output: a text, corvane's own item (which the extensions
// render as the line with a Stop button) and, for the classic Notebook, the
// same as HTML with a Stop that interrupts the kernel.
ref line_bundle(handle state, const std::string& text, long seconds) {
    ref item = py::new_dict();
    item["id"] = state["display_id"];
    item["text"] = text;
    item["stage"] = state["stage"];
    item["seconds"] = seconds;
    for (const char* key : {"tokens", "repair", "of"}) {
        ref value = state[key];
        if (!py::is_none(value)) item[key] = value;
    }
    const std::string html = "<div class=\"corvane-progress\"><span>" + text +
                             "</span> <button type=\"button\" onclick=\"Jupyter.notebook.kernel.interrupt()\">" +
                             contract::stop_label + "</button></div>" + classic_script();
    ref data = py::new_dict();
    data["text/plain"] = text;
    data["text/html"] = html;
    data[contract::progress_mime_type] = item;
    return data;
}

// What replaces the line at the end: the item, finished (the extensions drop
// its output), and an empty HTML for the classic Notebook.
ref finished_bundle(handle state) {
    ref item = py::new_dict();
    item["id"] = state["display_id"];
    item["done"] = py::boolean(true);
    ref data = py::new_dict();
    data[contract::progress_mime_type] = item;
    data["text/html"] = "";
    return data;
}

double monotonic() {
    ref time = py::import("time");
    ref now = time.method("monotonic");
    double seconds = 0;
    py::as_double(now, seconds);
    return seconds;
}

long seconds_so_far(handle state) {
    ref started = state["started"];
    double start = 0;
    py::as_double(started, start);
    const double elapsed = monotonic() - start;
    return elapsed > 0 ? static_cast<long>(std::floor(elapsed)) : 0;
}

// Shows the line (first) or renews it: in the panel's Output widget, or as a
// display of the asking cell under the line's display id.
void show(const call_frame& frame, handle state, PyObject* data, bool first) {
    ref output = state["output"];
    if (!py::is_none(output)) {
        ref shown = py::new_dict();
        shown["output_type"] = "display_data";
        shown["data"] = data;
        shown["metadata"] = py::new_dict();
        py::setattr(output, "outputs", py::tuple({shown}));
        return;
    }
    ref id = state["display_id"];
    ref raw = py::boolean(true);
    if (first) {
        frame.call_global("display", {data}, {{"raw", raw}, {"display_id", id}});
    } else {
        ref update = py::boolean(true);
        frame.call_global("display", {data}, {{"raw", raw}, {"display_id", id}, {"update", update}});
    }
}

// `with lock:` for the state's lock.
class holding {
public:
    explicit holding(PyObject* lock) : lock_(ref::borrow(lock)) { lock_.method("acquire"); }
    ~holding() { py::cleanup_call(lock_, "release"); }
    holding(const holding&) = delete;
    holding& operator=(const holding&) = delete;

private:
    ref lock_;
};

bool stopped(handle state) {
    ref event = state["stopped"];
    ref set = event.method("is_set");
    return py::truth(set);
}

// ---- the watcher --------------------------------------------------------------------

ref watch(call_frame& frame) {
    handle state = frame.state();
    try {
        ref event = state["stopped"];
        ref lock = state["lock"];
        double wait = first_shown_after;
        std::string last;
        for (;;) {
            ref timeout = py::real(wait);
            ref ended = event.method("wait", {timeout});
            if (py::truth(ended)) break;
            wait = look_every;
            const long seconds = seconds_so_far(state);
            const std::string text = line_text(state, seconds);
            if (text == last) continue;
            ref data = line_bundle(state, text, seconds);
            holding held(lock);
            if (stopped(state)) break;
            ref shown = state["shown"];
            show(frame, state, data, !py::truth(shown));
            state["shown"] = py::boolean(true);
            last = text;
        }
    } catch (...) {
        py::forget_error();
    }
    return py::none();
}

// ---- the follower -------------------------------------------------------------------

bool is_stage(PyObject* stage) {
    if (!py::is_exact_str(stage)) return false;
    for (const char* known : {"sent", "writing", "checking", "repairing", "done"})
        if (py::equals(stage, known)) return true;
    return false;
}

// A whole number >= 0 of the event under `key`, else None.
ref count_in(PyObject* event, const char* key) {
    ref value = py::call_method(event, "get", {key});
    long n = 0;
    if (py::as_long(value, n) && n >= 0) return value;
    return py::none();
}

// Keeps what the event says; true for the last event of the request.
bool take(handle state, PyObject* event) {
    ref stage = py::call_method(event, "get", {"stage"});
    if (!is_stage(stage)) return false;
    if (stage == "writing") {
        ref tokens = count_in(event, "tokens");
        state["tokens"] = tokens;
    } else if (stage == "repairing") {
        ref repair = count_in(event, "repair");
        ref of = count_in(event, "of");
        state["repair"] = repair;
        state["of"] = of;
    }
    state["stage"] = stage;
    return stage == "done";
}

enum class followed { finished, lost, refused };

// One GET of the progress stream, read until it ends. `finished`: the stream
// ended, or said the request was done, or the line was stopped; `lost`: the
// connection broke after the stream had begun; `refused`: no stream (any
// other status, or no connection).
followed follow_once(handle state, PyObject* token, bool& streamed) {
    ref requests = py::import("requests");
    ref endpoints = py::import("corvane.velmora_gpt_sdk.endpoints");
    ref json = py::import("json");
    ref base = py::getattr(endpoints, "CORVANE_ENGINE_URL");
    ref base_text = py::text_of(base);
    ref url = py::concat({base_text, progress_path});
    ref bearer = py::concat({"Bearer ", token});
    ref headers = py::new_dict();
    headers["Authorization"] = bearer;
    ref connect = py::real(stream_connect_timeout);
    ref quiet = py::real(stream_quiet_timeout);
    ref timeout = py::tuple({connect, quiet});
    ref stream_flag = py::boolean(true);
    ref response;
    try {
        response = requests.method("get", {}, {{"url", url}, {"headers", headers}, {"stream", stream_flag},
                                              {"timeout", timeout}});
    } catch (const py::error_already_set&) {
        py::forget_error();
        return streamed ? followed::lost : followed::refused;
    }
    state["stream"] = response;
    followed outcome = followed::finished;
    try {
        ref status = response.attr("status_code");
        if (!(status == 200)) {
            outcome = followed::refused;
        } else {
            streamed = true;
            // Each line as it comes (chunk_size None: as the service's chunks
            // arrive), decoded as UTF-8 here whatever the answer's charset.
            ref lines = response.method("iter_lines", {}, {{"chunk_size", Py_None}});
            for (PyObject* line : py::iterate(lines)) {
                if (stopped(state)) break;
                if (!PyBytes_Check(line)) continue;
                ref decoded = py::call_method(line, "decode", {"utf-8", "replace"});
                const std::string text = py::utf8(decoded);
                if (text.compare(0, 5, "data:") != 0) continue;
                ref payload = py::str(text.substr(5));
                ref event;
                try {
                    event = json.method("loads", {payload});
                } catch (const py::error_already_set&) {
                    py::forget_error();
                    continue;
                }
                if (py::is_exact_dict(event) && take(state, event)) break;
            }
        }
    } catch (...) {
        py::forget_error();
        outcome = followed::lost;
    }
    state["stream"] = py::none();
    py::cleanup_call(response, "close");
    return outcome;
}

ref follow(call_frame& frame) {
    handle state = frame.state();
    try {
        // A request answered before its line shows asks for no progress at
        // all; a later GET still follows it (the service gives a stream the
        // request's events so far).
        ref event = state["stopped"];
        ref grace = py::real(first_shown_after);
        ref ended = event.method("wait", {grace});
        if (py::truth(ended)) return py::none();
        bool streamed = false;
        ref token = state["token"];
        bool asked_again = false;
        while (!stopped(state)) {
            const followed outcome = follow_once(state, token, streamed);
            if (outcome == followed::finished) break;
            if (outcome == followed::refused) {
                // A login renewed while the request was on its way (the
                // token check before it logged in again) makes the first
                // GET's token refused: asked once more with the new one.
                ref endpoints = py::import("corvane.velmora_gpt_sdk.endpoints");
                ref current = py::getattr(endpoints, "auth_token");
                ref current_text = py::text_of(current);
                if (asked_again || py::equals(current_text, token)) break;
                token = std::move(current_text);
                asked_again = true;
            }
        }
    } catch (...) {
        py::forget_error();
    }
    return py::none();
}

const py::function_def watch_def = py::function<watch>("watch", "progress_line.watch", nullptr);
const py::function_def follow_def = py::function<follow>("follow", "progress_line.follow", nullptr);

// ---- the kernel's side -------------------------------------------------------------

// Only a notebook kernel has a front end to show the line (a plain
// interpreter or a terminal IPython would print every renewal).
bool in_kernel() {
    try {
        ref ipython = py::import("IPython");
        ref shell = ipython.method("get_ipython");
        if (py::is_none(shell)) return false;
        if (!PyObject_HasAttrString(shell, "kernel")) return false;
        ref kernel = shell.attr("kernel");
        return !py::is_none(kernel);
    } catch (const py::error_already_set&) {
        py::pending_error error;
        if (!error.matches(PyExc_Exception)) {
            error.restore();
            throw;
        }
        return false;
    }
}

ref start_thread(PyObject* threading, PyObject* target, const char* name) {
    ref daemon = py::boolean(true);
    ref thread = py::call_method(threading, "Thread", {}, {{"target", target}, {"name", name}, {"daemon", daemon}});
    thread.method("start");
    return thread;
}

// Wakes a follower waiting on its stream: the socket under it is shut down
// (closing the response from this thread would leave the read waiting).
void cut_stream(handle state) {
    try {
        ref response = state["stream"];
        if (py::is_none(response)) return;
        ref raw = response.attr("raw");
        ref connection = raw.attr("_connection");
        ref socket = connection.attr("sock");
        ref both = py::integer(2);  // socket.SHUT_RDWR
        socket.method("shutdown", {both});
    } catch (...) {
        py::forget_error();
    }
}

// The box's children without `output`.
ref children_without(PyObject* box, PyObject* output) {
    ref children = py::getattr(box, "children");
    ref kept = py::new_list();
    for (PyObject* child : py::iterate(children))
        if (child != output) py::list_append(kept, child);
    return py::require(PySequence_Tuple(kept));
}

}  // namespace

progress_line::progress_line(const call_frame& frame) { start(frame, nullptr); }

progress_line::progress_line(const call_frame& frame, PyObject* box) { start(frame, box); }

bool progress_line::running() { return running_lines > 0; }

void progress_line::start(const call_frame& frame, PyObject* box) {
    if (!in_kernel()) return;
    module_ = frame.module();
    ref state = py::new_dict();
    try {
        ref threading = py::import("threading");
        ref endpoints = py::import("corvane.velmora_gpt_sdk.endpoints");
        ref token = py::getattr(endpoints, "auth_token");
        for (const char* key : {"stage", "tokens", "repair", "of", "stream", "output"}) state[key] = py::none();
        state["token"] = py::text_of(token);
        state["shown"] = py::boolean(false);
        state["stopped"] = threading.method("Event");
        state["lock"] = threading.method("Lock");
        state["started"] = py::real(monotonic());
        ref uuid = py::import("uuid");
        ref id = uuid.method("uuid4");
        state["display_id"] = py::getattr(id, "hex");
        if (box) {
            ref widgets = frame.global("widgets");
            ref output = widgets.method("Output");
            state["output"] = output;
            state["box"] = box;
            ref children = py::getattr(box, "children");
            ref more = py::tuple({output});
            ref all = py::require(PySequence_Concat(children, more));
            py::setattr(box, "children", all);
        }
        ref watcher = py::make_function(watch_def, frame.module(), state);
        ref follower = py::make_function(follow_def, frame.module(), state);
        state["watcher"] = start_thread(threading, watcher, "corvane-progress");
        state["follower"] = start_thread(threading, follower, "corvane-progress-stream");
    } catch (const py::error_already_set&) {
        // No line for this request; an interrupt passes on.
        py::pending_error error;
        state_ = std::move(state);
        ++running_lines;
        finish();
        if (!error.matches(PyExc_Exception)) {
            error.restore();
            throw;
        }
        return;
    }
    state_ = std::move(state);
    ++running_lines;
}

progress_line::~progress_line() { finish(); }

void progress_line::finish() noexcept {
    if (!state_) return;
    --running_lines;
    ref state = std::move(state_);
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    bool shown = false;
    try {
        ref lock = py::getitem(state, "lock");
        ref event = py::getitem(state, "stopped");
        holding held(lock);
        event.method("set");
        ref was_shown = py::getitem(state, "shown");
        shown = py::truth(was_shown);
    } catch (...) {
        // Stopped without the lock rather than not at all.
        PyErr_Clear();
        try {
            if (PyDict_Check(state.get()) && PyDict_GetItemString(state, "stopped"))
                py::call_method(PyDict_GetItemString(state, "stopped"), "set");
        } catch (...) {
            PyErr_Clear();
        }
    }
    try {
        handle shared(state);
        cut_stream(shared);
        ref watcher = py::getitem(state, "watcher");
        ref join_timeout = py::real(watcher_join_timeout);
        watcher.method("join", {join_timeout});
    } catch (...) {
        PyErr_Clear();
    }
    try {
        handle shared(state);
        ref output = py::getitem(state, "output");
        if (!py::is_none(output)) {
            ref box = py::getitem(state, "box");
            ref kept = children_without(box, output);
            py::setattr(box, "children", kept);
            output.method("close");
        } else if (shown) {
            ref data = finished_bundle(shared);
            ref id = py::getitem(state, "display_id");
            ref raw = py::boolean(true);
            ref update = py::boolean(true);
            call_frame frame(module_, nullptr);
            ref display = frame.global("display");
            py::call(display, {data}, {{"raw", raw}, {"display_id", id}, {"update", update}});
        }
    } catch (...) {
        PyErr_Clear();
    }
    PyErr_Restore(type, value, traceback);
}

}  // namespace progress
