// corvane.validation.authentication: an app token for a tenant.
//
// A second way in, beside the user-name and password login of account_login:
// the notebook user holds an app token that the tenant host accepts or
// rejects through "/validate-app-token/". The token and its tenant are kept
// in the same secret.json as account_login's login, the token encrypted;
// each module replaces the whole file when it writes, so neither keeps the
// other's keys.
//
// authenticate_secret() reuses the stored pair while the tenant host accepts
// it, and otherwise asks once at the console, storing the typed pair only
// when the host accepts it.
//
// Every function looks its collaborators up in the module namespace at the
// time of the call (`requests`, `json`, `os`, `getpass`, `open`, `input`,
// `print` and the module's own functions), so rebinding one of them takes
// effect on the next call.
#include "secret_encryption.hpp"
#include "credential_file.hpp"
#include "tenant_host.hpp"
#include "pyapi.hpp"

#include <optional>
#include <string>

namespace {

using py::call_frame;
using py::ref;

// What replaces the token wherever an error text quotes it.
constexpr const char* token_mask = "***";

// ---- the credential file -----------------------------------------------------

bool secret_file_exists(const call_frame& frame, PyObject* path) {
    ref os = frame.global("os");
    ref os_path = os.attr("path");
    ref exists = os_path.method("exists", {path});
    return py::truth(exists);
}

ref stored_value(PyObject* data, const char* key) {
    return py::call_method(data, "get", {key});
}

// The token as stored: an encrypted value is opened with the credential key
// (and serves as it is when it does not open); anything else is the token
// itself. Unlike account_login's password there is no base64 form here.
ref stored_token(PyObject* value) {
    if (!credentials::is_encrypted_form(value)) return ref::borrow(value);
    return py::except_exception([&] { return credentials::decrypt(value); }, [&](PyObject*) { return ref::borrow(value); });
}

ref check_secret(call_frame& frame) {
    ref path = frame.global("secret_file_path");
    if (!secret_file_exists(frame, path)) {
        frame.print_text("VELMORA_SECRET is not provided please add it manually");
        return py::boolean(false);
    }
    ref data = credentials::read_file(frame, path);
    ref secret = stored_value(data, "VELMORA_SECRET");
    if (py::is_none(secret)) return py::boolean(false);
    ref tenant = stored_value(data, "VELMORA_TENANT");
    if (py::is_none(tenant)) return py::boolean(false);
    ref token = stored_token(secret);
    return frame.call_global("_validate_secret", {token, tenant});
}

ref get_secret(call_frame& frame) {
    ref path = frame.global("secret_file_path");
    if (!secret_file_exists(frame, path)) return py::none();
    ref data = credentials::read_file(frame, path);
    ref secret = stored_value(data, "VELMORA_SECRET");
    ref tenant = stored_value(data, "VELMORA_TENANT");
    if (py::is_none(secret) || py::is_none(tenant)) return py::tuple({Py_None, Py_None});
    ref token = stored_token(secret);
    return py::tuple({token, tenant});
}

struct app_token {
    py::parameter<> secret{"secret"};
    py::parameter<> tenant{"tenant"};
};

ref update_secret(call_frame& frame, const app_token& given) {
    // Complete, the token encrypted, before the file is touched.
    ref data = py::new_dict();
    data["VELMORA_SECRET"] =
        PyUnicode_Check(given.secret) ? credentials::encrypt(given.secret) : ref::borrow(given.secret);
    data["VELMORA_TENANT"] = given.tenant;
    ref path = frame.global("secret_file_path");
    credentials::write_file(frame, path, data);
    return py::none();
}

// ---- the tenant service --------------------------------------------------------

// `text` with every occurrence of a non-empty `secret` replaced by the mask.
ref masked(ref text, PyObject* secret) {
    if (!secret || PyUnicode_GetLength(secret) == 0) return text;
    ref mask = py::str(token_mask);
    return py::require(PyUnicode_Replace(text, secret, mask, -1));
}

ref validate_secret(call_frame& frame, const app_token& given) {
    ref token = py::text_of(given.secret);
    ref tenant = py::text_of(given.tenant);
    // The token travels percent-encoded, so that none of its characters can
    // end the path or start another query parameter; the form that went out
    // is kept for masking error texts that quote the URL.
    ref encoded_token;
    ref accepted = py::except_exception(
        [&] {
            encoded_token = py::str(urls::percent_encode(py::utf8(token)));
            // A tenant that is not a host name could send the token to
            // another host: it never becomes a URL.
            std::optional<std::string> host = urls::tenant_host(tenant);
            if (!host) py::raise(PyExc_ValueError, "the tenant is not a valid host name");
            // A path segment of dots alone would be resolved away on the
            // way out ("/validate-app-token/.." is the root): its dots go
            // percent-encoded, which the host decodes back to the same token.
            std::string segment = py::utf8(encoded_token);
            if (segment == "." || segment == "..") segment = segment == "." ? "%2E" : "%2E%2E";
            ref url = py::concat({*host + "/validate-app-token/" + segment, "?api_key=", encoded_token});
            ref requests = frame.global("requests");
            ref response = requests.method("request", {"GET", url},
                                           {{"verify", Py_True}});
            ref status = response.attr("status_code");
            return py::boolean(status == 200);
        },
        [&](PyObject* error) {
            // The encoded form is the longer one when they differ, and may
            // hold the raw token (a token "%25" encodes to "%2525").
            ref text = py::require(PyObject_Str(error));
            text = masked(std::move(text), encoded_token);
            text = masked(std::move(text), token);
            ref label = py::str("Exception Occurred: ");
            frame.print({label, text});
            return py::boolean(false);
        });
    if (py::truth(accepted)) return accepted;
    frame.print_text("Provided token is invalid. Please provide a valid token");
    return accepted;
}

// ---- app-token resolution --------------------------------------------------------

ref authenticate_secret(call_frame& frame) {
    ref stored_accepted = frame.call_global("_check_secret");
    if (py::truth(stored_accepted)) return frame.call_global("_get_secret");

    ref getpass = frame.global("getpass");
    ref token = getpass.method("getpass", {}, {{"prompt", "Please enter the token: "}});
    ref input = frame.global("input");
    ref tenant = input({"Please enter the tenant: "});

    ref accepted = frame.call_global("_validate_secret", {token, tenant});
    if (!py::truth(accepted)) py::raise(PyExc_PermissionError, "Invalid token, program will exit now");
    frame.call_global("update_secret", {token, tenant});
    return frame.call_global("_get_secret");
}

// ---- the module ------------------------------------------------------------------

// The module's functions, in the order the module binds them.

const py::module_function check_secret_def = py::function<check_secret>(
    "_check_secret", nullptr,
    "\n    Check if the secret is present\n    :return: True if the secret is present else False\n    ");

const py::module_function get_secret_def = py::function<get_secret>(
    "_get_secret", nullptr, "\n    Get the secret from the secret file\n    :return: secret and tenant\n    ");

const py::module_function update_secret_def = py::function<update_secret>(
    "update_secret", nullptr,
    "\n    Update the secret in the secret file\n    :param secret: secret to be updated\n"
    "    :param tenant: tenant to be updated\n    :return:\n    ");

const py::module_function authenticate_secret_def = py::function<authenticate_secret>(
    "authenticate_secret", nullptr,
    "\n    Authenticate the secret\n    \n    :return: True if the secret is valid else False\n    ");

const py::module_function validate_secret_def = py::function<validate_secret>(
    "_validate_secret", nullptr,
    "\n    Validate the secret\n    :param secret: secret to be validated\n"
    "    :param tenant: tenant to be validated\n    :return: True if the secret is valid else False\n    ");

void exec(PyObject* module) {
    for (const char* name : {"os", "json", "requests", "warnings", "getpass"}) py::bind_import(module, name);
    // Kept in the module's namespace; nothing in this module uses them.
    py::bind_import_from(module, "http.client", "HTTPException");
    py::bind_import(module, "datetime");
    credentials::prepare_module(module);
}

}  // namespace

CORVANE_MODULE(authentication, exec)
