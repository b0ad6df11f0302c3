// corvane.velmora_gpt_sdk.endpoints: the package's client of the engine.
//
// Importing the module logs the user in once (authenticate_credentials of
// account_login, which may prompt at the console) and fixes the engine's
// base URL for the tenant of that login. Every engine request then checks
// the token first and logs in again only when the tenant host no longer
// accepts it; the new token and tenant replace the process-wide pair, while
// the base URL stays the one fixed at import.
//
// The functions look `requests`, `HTTPError`, `validate_token`,
// `authenticate_credentials`, `auth_token`, `tenant`, `CORVANE_ENGINE_URL`,
// `print` and each other up in the module namespace at the time of the call,
// so rebinding one of them takes effect on the next call.
#include "pyapi.hpp"
#include "tenant_host.hpp"

#include <string>
#include <vector>

namespace {

using py::call_frame;
using py::ref;

// "https://<tenant>.<service domain>", the tenant rendered as format() does.
// Only a tenant that is a host name may become the base URL: anything else
// ('/', '@', '#', '?', ':' ...) could move the requests, and the bearer token
// in them, to another host.
ref engine_url(PyObject* tenant) {
    ref text = py::text_of(tenant);
    auto host = urls::tenant_host(text);
    if (!host) py::raise(PyExc_ValueError, "the tenant is not a valid host name");
    return py::str(*host);
}

// ---- engine requests -------------------------------------------------------------

// The stored token is checked before every request; only a rejected one
// costs a new login, whose pair replaces the module's once it unpacks.
void ensure_valid_token(const call_frame& frame) {
    ref validate_token = frame.global("validate_token");
    ref token = frame.global("auth_token");
    ref tenant = frame.global("tenant");
    ref accepted = validate_token({token, tenant});
    if (py::truth(accepted)) return;

    ref authenticate = frame.global("authenticate_credentials");
    ref login = authenticate();
    std::vector<ref> pair = py::unpack(login, 2);
    frame.set_global("auth_token", pair[0]);
    frame.set_global("tenant", pair[1]);
}

using py::parameter;
using py::value;

struct engine_request {
    parameter<py::exact_str> path{"path", "str"};
    parameter<> streaming{"streaming", "bool", value::of(false)};
    parameter<py::dict_or_none> files{"files", "Dict", value::none_()};
    parameter<py::dict_or_none> body{"body", "Dict", value::none_()};
    parameter<py::exact_str> request_type{"request_type", "str", value::of("POST")};
    parameter<> data_as_json{"data_as_json", "bool", value::of(true)};
};

ref send(const call_frame& frame, const engine_request& request, PyObject* url, PyObject* headers) {
    ref requests = frame.global("requests");
    if (request.request_type == "POST") {
        const char* body_keyword = py::truth(request.data_as_json) ? "json" : "data";
        return requests.method("post", {},
                               {{"url", url}, {"headers", headers}, {body_keyword, request.body}, {"files", request.files}});
    }
    if (request.request_type == "DELETE")
        return requests.method("delete", {},
                               {{"url", url}, {"headers", headers}, {"json", request.body}});
    ref shown = py::require(PyObject_Repr(request.request_type));
    py::raise(PyExc_ValueError, "unsupported request type " + py::utf8(shown));
}

ref invoke_gpt_engine(call_frame& frame, const engine_request& request) {
    ensure_valid_token(frame);

    ref base = frame.global("CORVANE_ENGINE_URL");
    ref url = py::concat({base, request.path});
    ref token = frame.global("auth_token");
    ref token_text = py::text_of(token);
    ref bearer = py::concat({"Bearer ", token_text});
    ref headers = py::new_dict();
    headers["Authorization"] = bearer;

    ref response = send(frame, request, url, headers);

    ref status = response.attr("status_code");
    if (status == 200) {
        if (py::truth(request.streaming)) return response;
        return response.method("json");
    }
    ref text = response.attr("text");
    frame.print({text});
    ref http_error = frame.global("HTTPError");
    ref error = http_error();
    py::raise_object(error);
}

// ---- the completion call -----------------------------------------------------------

struct completion_request {
    parameter<py::exact_str> prompt{"prompt", "str"};
    parameter<py::exact_int> max_tokens{"max_tokens", "int"};
};

ref invoke_completion(call_frame& frame, const completion_request& request) {
    ref body = py::new_dict();
    body["query"] = request.prompt;
    body["max_tokens"] = request.max_tokens;
    ref engine = frame.global("_invoke_gpt_engine");
    return engine({},
                  {{"path", "/get-completion"},
                     {"body", body},
                     {"data_as_json", Py_True},
                     {"request_type", "POST"}});
}

// get_completion's own: max_tokens has a default.
struct completion_call {
    parameter<py::exact_str> prompt{"prompt", "str"};
    parameter<py::exact_int> max_tokens{"max_tokens", "int", value::of(1000)};
};

ref get_completion(call_frame& frame, const completion_call& request) {
    ref completion = frame.global("_invoke_completion");
    return completion({}, {{"prompt", request.prompt}, {"max_tokens", request.max_tokens}});
}

// ---- the module ------------------------------------------------------------------

// The module's functions, in the order the module binds them.

const py::module_function invoke_gpt_engine_def = py::function<invoke_gpt_engine>(
    "_invoke_gpt_engine", nullptr,
    "\n    Invokes the Corvane Engine with the given path and body\n    Parameters\n"
    "        path(str): The path to invoke the engine with\n"
    "        streaming(bool): Whether to stream the response or not\n"
    "        files(Dict): The files to upload\n"
    "        body(Dict): The body to send\n"
    "        request_type(str): The type of request to send, defaults to POST\n"
    "    \n    Returns\n        The response from the engine\n    ");

const py::module_function invoke_completion_def =
    py::function<invoke_completion>("_invoke_completion", nullptr, nullptr);

const py::module_function get_completion_def = py::function<get_completion>(
    "get_completion", nullptr,
    "\n    Get the completion for the given prompt\n    Parameters\n"
    "        prompt(str): The prompt to get the completion for\n"
    "        max_tokens(int): The maximum number of tokens to generate\n"
    "    \n    Returns\n        The completion for the given prompt\n    ");

void exec(PyObject* module) {
    py::bind_import(module, "requests");
    py::bind_import_from(module, "requests.exceptions", "HTTPError");
    py::bind_import_from(module, "corvane.validation.account_login", "authenticate_credentials");
    py::bind_import_from(module, "corvane.validation.account_login", "validate_token");

    // The user's login for the whole process; it may prompt, and an
    // exception from it makes the import fail.
    ref authenticate = py::getattr(module, "authenticate_credentials");
    ref login = authenticate();
    std::vector<ref> pair = py::unpack(login, 2);
    py::bind(module, "auth_token", pair[0]);
    py::bind(module, "tenant", pair[1]);
    ref url = engine_url(pair[1]);
    py::bind(module, "CORVANE_ENGINE_URL", url);
}

}  // namespace

CORVANE_MODULE(endpoints, exec)
