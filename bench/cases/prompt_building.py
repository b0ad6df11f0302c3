"""notebook_aide._generate_prompt against the straightforward Python
version (reference_prompt.py) on notebook namespaces of growing size.

A namespace of N entries starts with what a notebook shell puts there
(dunder names, In, Out, exit, quit, history names) and goes on with a mix
of user variables: ints, strings, functions, module objects, a few names
with an underscore (left out of the prompt) and, for 1 % of the entries,
data frames of 100 columns of mixed dtypes.
"""

import collections
import datetime
import gc
import itertools
import json
import math
import os
import random
import re
import sys

import common

common.store_login()

import numpy  # noqa: E402
import pandas  # noqa: E402

import reference_prompt  # noqa: E402
from corvane.velmora_gpt_sdk import notebook_aide  # noqa: E402

MODULES = [os, sys, json, math, re, random, collections, itertools, datetime, numpy, pandas]
COLUMNS = 100
ROWS = 3


def frame_template(variant):
    """A frame of 100 columns: int64, float64, object, bool, datetime64,
    category, nullable Int64 and string columns, labels mostly text, some
    integers."""
    rng = random.Random(variant)
    makers = [
        lambda: numpy.arange(ROWS, dtype="int64"),
        lambda: numpy.linspace(0.0, 1.0, ROWS),
        lambda: ["a%d" % n for n in range(ROWS)],
        lambda: numpy.array([True, False, True][:ROWS]),
        lambda: pandas.date_range("2024-01-01", periods=ROWS),
        lambda: pandas.Categorical(["x", "y", "x"][:ROWS]),
        lambda: pandas.array([1, None, 3][:ROWS], dtype="Int64"),
        lambda: pandas.array(["p", "q", None][:ROWS], dtype="string"),
    ]
    data = {}
    for n in range(COLUMNS):
        label = n if n % 10 == 7 else "col%d" % n
        data[label] = makers[rng.randrange(len(makers))]()
    return pandas.DataFrame(data)


def make_namespace(size, templates):
    namespace = {
        "__name__": "__main__",
        "__doc__": "Automatically created module for IPython interactive environment",
        "__builtins__": __builtins__,
        "_ih": [],
        "_oh": {},
        "_dh": [],
        "In": [],
        "Out": {},
        "get_ipython": lambda: None,
        "exit": None,
        "quit": None,
        "_": None,
        "__": None,
        "___": None,
        "_i": "",
        "_ii": "",
        "_iii": "",
        "_i1": "import pandas as pd",
    }

    def function_value(n):
        def f(x=n):
            return x

        return f

    kinds = [
        lambda n: n,
        lambda n: "text %d" % n,
        function_value,
        lambda n: MODULES[n % len(MODULES)],
        lambda n: float(n),
        lambda n: [n],
    ]
    # Entry n of the namespace (shell names included) is a frame when n % 100
    # is 50: exactly 1 % of the entries for every size that is a multiple of 100.
    frames = 0
    while len(namespace) < size:
        n = len(namespace)
        if n % 100 == 50:
            namespace["df%d" % n] = templates[frames % len(templates)].copy()
            frames += 1
        elif n % 20 == 0:
            namespace["tmp_%d" % n] = n  # an underscore: left out
        else:
            namespace["v%d" % n] = kinds[n % len(kinds)](n)
    return namespace, frames


templates = [frame_template(variant) for variant in range(8)]
base_prompt = "Write python code for: "
query = "plot a histogram of the ages"
settings = common.settings
functions, calls, results = {}, {}, {}
for size, count in settings["sizes"]:
    namespace, frames = make_namespace(size, templates)
    product_text = notebook_aide._generate_prompt(query, base_prompt=base_prompt, global_variables=namespace)
    python_text = reference_prompt.generate_prompt(query, base_prompt=base_prompt, global_variables=namespace)
    if product_text != python_text:
        raise AssertionError("the two prompts differ at %d entries" % size)
    frame_list = [v for v in namespace.values() if type(v) is pandas.DataFrame]
    dtype_list = [v for df in frame_list for v in df.dtypes.to_dict().values()]
    results[str(size)] = {
        "frames": frames,
        "columns": len(dtype_list),
        "distinct_dtypes": len({id(v) for v in dtype_list}),
        "characters": len(product_text),
        "same_text": True,
    }

    def bind(namespace=namespace, frame_list=frame_list, dtype_list=dtype_list):
        return {
            "product": lambda: notebook_aide._generate_prompt(
                query, base_prompt=base_prompt, global_variables=namespace
            ),
            "python": lambda: reference_prompt.generate_prompt(
                query, base_prompt=base_prompt, global_variables=namespace
            ),
            "pandas": lambda: reference_prompt.pandas_floor(frame_list),
            "dtype_texts": lambda: reference_prompt.dtype_texts(dtype_list),
        }

    for name, function in bind().items():
        functions["%d %s" % (size, name)] = function
        calls["%d %s" % (size, name)] = count
    del namespace, frame_list, dtype_list, product_text, python_text

# Every size and every side in the same rounds, so that both the ratios and
# the growth from one size to the next compare runs made moments apart.
common.settle()
# The test namespaces hold millions of objects that never change; a full
# collection, set off by whatever pandas allocates, would sweep them all in
# the middle of some timed call. Frozen, the collector leaves them alone,
# as it leaves a notebook's long-lived objects between full collections.
gc.freeze()
times = common.interleaved(functions, settings["rounds"], calls)
for key, values in times.items():
    size, name = key.split(" ", 1)
    results[size].setdefault("times", {})[name] = values
common.report(results)
