"""What get_completion adds to the two HTTPS requests it makes.

Side by side, in alternation: ``get_completion(prompt)`` against the local
tenant service over TLS, and the same two requests made with bare
``requests`` calls (a GET of the token check with the same header, a POST
of the completion with the same body).  Then the same pair with the
module's ``requests`` rebound to a local stand-in, which leaves only the
client's own work.
"""

import common

common.store_login()

import requests  # noqa: E402

from corvane.validation import account_login  # noqa: E402
from corvane.velmora_gpt_sdk import endpoints  # noqa: E402

rounds = common.settings["rounds"]
calls = common.settings["calls"]
prompt = "Write python code for: " + "plot a histogram of the ages in df, one bin per decade. " * 30


def bare_requests(http):
    url = endpoints.CORVANE_ENGINE_URL
    token_check = "https://%s.%s/" % (endpoints.tenant, common.settings["domain"])

    def bare():
        headers = {"Authorization": "Bearer " + endpoints.auth_token}
        checked = http.get(token_check, headers=headers)
        if checked.status_code != 200:
            raise RuntimeError("token check refused")
        answer = http.post(
            url=url + "/get-completion", headers=headers, json={"query": prompt, "max_tokens": 1000}, files=None
        )
        if answer.status_code != 200:
            raise RuntimeError("completion refused")
        return answer.json()

    return bare


def product():
    return endpoints.get_completion(prompt)


assert product()["completion"] == bare_requests(requests)()["completion"]
network = common.interleaved({"product": product, "bare": bare_requests(requests)}, rounds, calls)

stand_in = common.StandInRequests()
endpoints.requests = stand_in
account_login.requests = stand_in
local_calls = common.settings["local_calls"]
local = common.interleaved({"product": product, "bare": bare_requests(stand_in)}, 9, local_calls)
# Two requests per completion through the stand-in, no more.
assert stand_in.calls == 2 * 2 * 9 * local_calls, stand_in.calls

common.report({"network": network, "local": local})
