// Python face of the Pareto front and the hypervolume: the two module functions of _native.hpo
// that come between HPORunner and py_validate_search_space.
#include "binding/callable.hpp"
#include "modules.hpp"

namespace vesk::py {

void add_pareto_functions(PyObject*) {}

}  // namespace vesk::py
