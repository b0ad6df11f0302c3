"""Notebooks described as the assistant describes them, for the tests of
the answer path: the same description fed to the pipeline and to its
rules."""

# Two frames of the demo's kind, described as the assistant describes them.
CONTEXT = (
    "Modules: \npd\nnp\nVariables: \n"
    "name: sales, type: DataFrame\n\t column: region, dtype:object\n\t column: units, dtype:int64\n"
    "\t column: price, dtype:float64\n\t column: day, dtype:datetime64[ns]\n"
    "name: sales_raw, type: DataFrame\n\t column: region, dtype:object\n\t column: units, dtype:float64\n"
    "\t column: when, dtype:object\n\t column: kind, dtype:category\n\t column: paid, dtype:bool\n"
    "name: limit, type: <class 'int'>\nname: helper, type: <class 'function'>"
)

# Clients and their purchases, which share a key.
KEYED = ("Modules: \npd\nVariables: \nname: clients, type: DataFrame\n\t column: customer_id, dtype:int64\n"
         "\t column: name, dtype:object\nname: purchases, type: DataFrame\n\t column: customer_id, dtype:int64\n"
         "\t column: amount, dtype:float64")
