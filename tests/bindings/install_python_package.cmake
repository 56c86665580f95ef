# Installs the Python package with pip into TARGET, as a user would (no index,
# no downloads), then fits from it and checks where its library came from.
file(REMOVE_RECURSE ${TARGET})
execute_process(
  COMMAND ${PYTHON} -m pip install --quiet --no-index --no-deps --no-build-isolation --target ${TARGET} ${SOURCE}
  COMMAND_ERROR_IS_FATAL ANY)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${TARGET} ${PYTHON} -c
"import zaltruvmix, numpy
path = str(zaltruvmix.library_path())
assert path.startswith('${TARGET}'), path
r = zaltruvmix.fit(numpy.array([0.1, 0.3, 2.9, 3.2, 3.0, 0.2]), 2)
assert r.converged and abs(r.mu[0, 1] - 3.0333333) < 1e-6, r
print(path, r)"
  WORKING_DIRECTORY ${TARGET}
  COMMAND_ERROR_IS_FATAL ANY)
