"""Imports flenmor and every velsarin module; prints where velsarin came from and the ops
registered, as JSON."""

import json

# the ops register in import order
# isort: off
import flenmor
import velsarin._melquerin  # noqa: F401
import velsarin._drovakis  # noqa: F401
import velsarin._ostrevan  # noqa: F401
import velsarin._store  # noqa: F401
import velsarin._session  # noqa: F401
import velsarin
# isort: on

print(json.dumps([velsarin.__file__, flenmor.registered()]))
