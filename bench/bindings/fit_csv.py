"""One fit of a CSV file from Python, as a user would: load, fit, print the result."""
import sys

import numpy as np

import zaltruvmix

x = np.loadtxt(sys.argv[1], delimiter=",", skiprows=1)
print(zaltruvmix.fit(x, 2, max_iter=int(sys.argv[2])))
