// corvane.validation.account_login: the user's login at the tenant service.
//
// The login (user name, password, bearer token, tenant) is kept in
// secret.json in the package folder, the password and the token encrypted.
// authenticate_credentials() reuses the stored token while the tenant host
// accepts it, refreshes it with the stored password when it does not, and
// asks at the console only when neither works.
//
// Every function looks its collaborators up in the module namespace at the
// time of the call (`requests`, `json`, `os`, `getpass`, `base64`, `print`
// and the module's own functions), so rebinding one of them takes effect on
// the next call.
#include "secret_encryption.hpp"
#include "credential_file.hpp"
#include "tenant_host.hpp"
#include "pyapi.hpp"

#include <optional>
#include <string>
#include <vector>

namespace {

using py::call_frame;
using py::ref;

constexpr const char* stored_keys[] = {"VELMORA_USERNAME", "VELMORA_PASSWORD", "VELMORA_TOKEN",
                                       "VELMORA_TENANT"};

ref tuple2(PyObject* a, PyObject* b) { return py::tuple({a, b}); }

// The URL of `path` on the tenant host. A tenant that is not a host name
// could point the request (and the credentials in it) at another host: it
// never becomes a URL, and sending to it fails like an unreachable host.
struct tenant_url {
    std::optional<std::string> host;
    const char* path;
    tenant_url(PyObject* tenant, const char* path_) : path(path_) {
        ref text = py::text_of(tenant);
        host = urls::tenant_host(text);
    }
    ref text() const {
        if (!host) py::raise(PyExc_ValueError, "the tenant is not a valid host name");
        return py::str(*host + path);
    }
};

// ---- the credential file -----------------------------------------------------

struct login_update {
    py::parameter<> username{"username"};
    py::parameter<> password{"password"};
    py::parameter<> token{"token"};
    py::parameter<> tenant{"tenant"};
};

ref update_credentials(call_frame& frame, const login_update& login) {
    // Complete, encrypted values included, before the file is touched.
    ref data = py::new_dict();
    data["VELMORA_USERNAME"] = login.username;
    data["VELMORA_PASSWORD"] = frame.call_global("_encrypt", {login.password});
    data["VELMORA_TOKEN"] =
        PyUnicode_Check(login.token) ? frame.call_global("_encrypt", {login.token}) : ref::borrow(login.token);
    data["VELMORA_TENANT"] = login.tenant;
    ref path = frame.global("secret_file_path");
    credentials::write_file(frame, path, data);
    return py::none();
}

struct plain_value {
    py::parameter<> plaintext{"plaintext"};
};

ref encrypt(call_frame&, const plain_value& value) { return credentials::encrypt(value.plaintext); }

struct sealed_value {
    py::parameter<> ciphertext{"ciphertext"};
};

ref decrypt(call_frame& frame, const sealed_value& value) {
    PyObject* const ciphertext = value.ciphertext;  // in both branches below
    return py::except_exception(
        [&] {
            if (credentials::is_encrypted_form(ciphertext)) return credentials::decrypt(ciphertext);
            // The older plain form: base64 of the UTF-8 bytes.
            ref base64 = frame.global("base64");
            ref raw = base64.method("b64decode", {ciphertext});
            ref str_type = frame.global("str");
            return str_type({raw, "utf-8"});
        },
        [&] { return ref::borrow(ciphertext); });
}

// ---- the tenant service --------------------------------------------------------

struct login_check {
    py::parameter<> username{"username"};
    py::parameter<> password{"password"};
    py::parameter<> tenant{"tenant"};
};

ref validate_credentials(call_frame& frame, const login_check& login) {
    const tenant_url url(login.tenant, "/auth/get_token");
    ref headers = py::new_dict();
    headers["content-type"] = "application/json";
    ref data = py::new_dict();
    data["email"] = login.username;
    data["password"] = login.password;
    return py::except_exception(
        [&] {
            ref json = frame.global("json");
            ref body = json.method("dumps", {data});
            ref requests = frame.global("requests");
            ref response =
                requests.method("post", {url.text()}, {{"headers", headers}, {"data", body}});
            ref status = response.attr("status_code");
            if (status != 200) return tuple2(Py_False, Py_None);
            ref answer = response.method("json");
            ref token = answer.method("get", {"token"});
            return tuple2(Py_True, token);
        },
        [&] {
            frame.print_text("Error occurred while validating the credentials");
            return tuple2(Py_False, Py_None);
        });
}

struct token_check {
    py::parameter<> token{"token"};
    py::parameter<> tenant{"tenant"};
};

ref validate_token(call_frame& frame, const token_check& check) {
    const tenant_url url(check.tenant, "/");
    ref token_text = py::text_of(check.token);
    ref bearer = py::concat({"Bearer ", token_text});
    ref headers = py::new_dict();
    headers["Authorization"] = bearer;
    return py::except_exception(
        [&] {
            ref requests = frame.global("requests");
            ref response = requests.method("get", {url.text()}, {{"headers", headers}});
            ref status = response.attr("status_code");
            return py::boolean(status == 200);
        },
        [&] {
            frame.print_text("Error occurred while validating the token");
            return py::boolean(false);
        });
}

// ---- credential resolution -----------------------------------------------------

ref not_resolved() { return py::tuple({Py_False, Py_None, Py_None}); }

ref check_credentials(call_frame& frame) {
    ref os = frame.global("os");
    ref os_path = os.attr("path");
    ref path = frame.global("secret_file_path");
    ref exists = os_path.method("exists", {path});
    if (!py::truth(exists)) {
        frame.print_text("USERNAME and PASSWORD are not provided please add it manually");
        return not_resolved();
    }

    ref secret_data = credentials::read_file(frame, path);

    ref values[4];
    for (int i = 0; i < 4; ++i) {
        values[i] = secret_data.method("get", {stored_keys[i]});
        if (py::is_none(values[i])) {
            frame.print_text("USERNAME and PASSWORD are not available locally please add it manually");
            return not_resolved();
        }
    }
    PyObject* username = values[0];
    ref password = frame.call_global("_decrypt", {values[1]});
    ref token = frame.call_global("_decrypt", {values[2]});
    PyObject* tenant = values[3];

    ref accepted = frame.call_global("validate_token", {token, tenant});
    if (py::truth(accepted)) return py::tuple({Py_True, token, tenant});

    frame.print_text("Token is expired using the username and password to generate a new token");
    ref login = frame.call_global("_validate_credentials", {username, password, tenant});
    std::vector<ref> result = py::unpack(login, 2);
    if (py::truth(result[0])) {
        frame.call_global("_update_credentials", {username, password, result[1], tenant});
        return py::tuple({Py_True, result[1], tenant});
    }
    frame.print_text("Invalid username and password, program will exit now");
    return not_resolved();
}

ref ask(const call_frame& frame, const char* prompt) {
    ref getpass = frame.global("getpass");
    return getpass.method("getpass", {}, {{"prompt", prompt}});
}

ref authenticate_credentials(call_frame& frame) {
    ref checked = frame.call_global("_check_credentials");
    std::vector<ref> state = py::unpack(checked, 3);
    if (py::truth(state[0])) return tuple2(state[1], state[2]);

    ref username = ask(frame, "Please enter the username:");
    ref password = ask(frame, "Please enter the password:");
    ref tenant = ask(frame, "Please enter the tenant:");

    ref login = frame.call_global("_validate_credentials", {username, password, tenant});
    std::vector<ref> result = py::unpack(login, 2);
    if (py::truth(result[0])) {
        frame.call_global("_update_credentials", {username, password, result[1], tenant});
        return tuple2(result[1], tenant);
    }
    py::raise(PyExc_PermissionError, "Invalid username and password, program will exit now");
}

// ---- the module ------------------------------------------------------------------

// The module's functions, in the order the module binds them.

const py::module_function check_credentials_def = py::function<check_credentials>(
    "_check_credentials", nullptr,
    "\n    Check if the credentials are present\n    :return: True if the credentials are present else False\n    ");

const py::module_function update_credentials_def = py::function<update_credentials>(
    "_update_credentials", nullptr,
    "\n    Update the credentials in the secret file\n    :param username: username to be updated\n"
    "    :param password: password to be updated\n    :param auth_token: token to be updated\n    :return:\n    ");

const py::module_function encrypt_def = py::function<encrypt>("_encrypt", nullptr, nullptr);
const py::module_function decrypt_def = py::function<decrypt>("_decrypt", nullptr, nullptr);

const py::module_function authenticate_credentials_def = py::function<authenticate_credentials>(
    "authenticate_credentials", nullptr,
    "\n    Authenticate the credentials\n    \n    :return: True if the credentials are valid else False\n    ");

const py::module_function validate_credentials_def = py::function<validate_credentials>(
    "_validate_credentials", nullptr,
    "\n    Validate the credentials\n    :param username: username to be validated\n"
    "    :param password: password to be validated\n    :return: True if the credentials are valid else False\n    ");

const py::module_function validate_token_def = py::function<validate_token>("validate_token", nullptr, nullptr);

void exec(PyObject* module) {
    for (const char* name : {"os", "json", "requests", "warnings", "getpass", "datetime"}) py::bind_import(module, name);
    py::bind_import_from(module, "jose", "jwt");
    py::bind_import_from(module, "urllib.request", "urlopen");
    py::bind_import(module, "base64");
    credentials::prepare_module(module);
}

}  // namespace

CORVANE_MODULE(account_login, exec)
