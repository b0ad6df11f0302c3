"""One import, timed in a fresh interpreter.

``product``: ``import corvane.velmora_gpt_sdk.notebook_aide`` with a valid
login stored.  ``baseline``: the outside modules the package's modules
import, in the same order, then the two token checks the import makes (two
``requests.get`` of the token check with the same header).  Nothing else
is imported before the timer starts.
"""

import json
import os
import sys
import time

mode = sys.argv[1]
start = time.perf_counter()
start_cpu = time.process_time()
if mode == "product":
    import corvane.velmora_gpt_sdk.notebook_aide  # noqa: F401
elif mode == "baseline":
    import ipywidgets  # noqa: F401
    from IPython.display import Javascript, display  # noqa: F401
    import openai  # noqa: F401
    from pandas import DataFrame  # noqa: F401
    import requests
    from requests.exceptions import HTTPError  # noqa: F401
    import warnings, getpass, datetime, base64  # noqa: E401,F401
    from jose import jwt  # noqa: F401
    from urllib.request import urlopen  # noqa: F401
    import keyring  # noqa: F401

    warnings.filterwarnings("ignore")
    login = json.loads(os.environ["BENCH_INPUT"])["login"]
    url = "https://%s.%s/" % (login["tenant"], login["domain"])
    headers = {"Authorization": "Bearer " + login["token"]}
    for _ in range(2):
        if requests.get(url, headers=headers).status_code != 200:
            raise RuntimeError("token check refused")
else:
    raise SystemExit("mode: product or baseline")
elapsed = time.perf_counter() - start
cpu = time.process_time() - start_cpu
print("BENCH-RESULT " + json.dumps({"mode": mode, "seconds": elapsed, "cpu_seconds": cpu, "modules": len(sys.modules)}))
