"""Runs one import_time.py run under callgrind and reports its instruction
count: import_time.py MODE, with a fixed PYTHONHASHSEED so that both modes hash
alike, and numpy's BLAS on one thread (idle BLAS threads would be counted).

    under_callgrind.py MODE OUTPUT_FILE
"""

import json
import os
import subprocess
import sys

mode, output = sys.argv[1], sys.argv[2]
here = os.path.dirname(os.path.abspath(__file__))
env = dict(os.environ, PYTHONHASHSEED="0", OPENBLAS_NUM_THREADS="1")
done = subprocess.run(
    ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + output, sys.executable,
     os.path.join(here, "import_time.py"), mode],
    env=env,
    stdin=subprocess.DEVNULL,
    capture_output=True,
    text=True,
)
if done.returncode != 0:
    sys.stderr.write(done.stdout[-3000:] + done.stderr[-3000:])
    raise SystemExit(done.returncode)
instructions = None
with open(output) as profile:
    for line in profile:
        if line.startswith("totals:") or line.startswith("summary:"):
            instructions = int(line.split()[1])
if instructions is None:
    raise SystemExit("no instruction total in " + output)
print("BENCH-RESULT " + json.dumps({"mode": mode, "instructions": instructions}))
