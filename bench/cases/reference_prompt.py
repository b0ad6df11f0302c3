"""The notebook context prompt written the straightforward way in Python:
the yardstick for notebook_aide._generate_prompt.  Same text, same reads of
the namespace and of each frame's dtypes."""

import os

from pandas import DataFrame


def generate_prompt(query, base_prompt, global_variables=None):
    if type(base_prompt) is not str:
        raise TypeError("Argument 'base_prompt' has incorrect type (expected str, got %s)" % type(base_prompt).__name__)
    if global_variables is None:
        return base_prompt + query
    global_variable_keys = [
        i for i in global_variables if "_" not in i and i != "In" and i != "Out" and i != "quit" and i != "exit"
    ]
    modules = "Modules: \n"
    variables = "Variables: \n"
    for i in global_variable_keys:
        if type(global_variables[i]) is type(os):
            modules += f"{i}\n"
        elif type(global_variables[i]) is DataFrame:
            df = global_variables[i]
            dtypes = df.dtypes
            dtypes_string = "\n".join(f"\t column: {k}, dtype:{v}" for k, v in dtypes.to_dict().items())
            variables += f"name: {i}, type: {type(global_variables[i]).__name__}\n{dtypes_string}\n"
        else:
            variables += f"name: {i}, type: {type(global_variables[i])}\n"
    return (
        "Given below are the modules and the variables that I have used:\n"
        + modules
        + "\n"
        + variables
        + "\n"
        + "Use them as context and "
        + base_prompt
        + ": "
        + query
    )


def pandas_floor(frames):
    """What pandas does for any implementation and this package does not
    own: each frame's dtypes Series and its to_dict()."""
    for df in frames:
        df.dtypes.to_dict()


def dtype_texts(dtypes):
    """The texts of the column dtypes, one format() each (numpy works a
    numpy dtype's text out in Python)."""
    for v in dtypes:
        format(v, "")
