"""Storage just beyond the machine's physical memory is refused at once, before any of it is taken,
with the MemoryError that names the request: requests sized so that they exceed the memory only
when every byte per item that the result really costs is counted (a list slot and a float object
per value, the native copy beside them, the three lists of a sparse result). A refusal counting
fewer bytes per item would let such a request start and fail late, or not at all.

The calls run in a child interpreter whose address space is capped (capped_child.py), so that a
request that is not refused at once fails there quickly instead of using up the machine.
"""

import os
import sys

import pytest

from capped_child import outcomes_in_capped_child

MEMORY = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGESIZE")
FLOAT = sys.getsizeof(0.0)  # a float object
SLOT = 8  # a list slot, and a native double
# Per value of a list of floats with its native source: slot, float object and double.
FLOAT_LIST_ITEM = SLOT + FLOAT + SLOT
# Per entry of a sparse result: its slot in each of the three lists, its float object, and the
# native value and column index it was made from (row and column ints not even counted).
SPARSE_ENTRY = 3 * SLOT + FLOAT + 2 * SLOT


def just_above(bytes_each):
    """The fewest items of `bytes_each` bytes that exceed the physical memory."""
    return MEMORY // bytes_each + 1


POINTS = just_above(FLOAT_LIST_ITEM)
COEFFICIENTS = just_above(SLOT)
# An evaluator of degree 4 stores each interval's 5 coefficients in a row of 8 doubles.
PADDED_ROWS = just_above(8 * SLOT)
TIMES = just_above(FLOAT_LIST_ITEM)
BASIS_VALUES = just_above(FLOAT_LIST_ITEM)
PROLONGATION_ENTRIES = just_above(SPARSE_ENTRY) + 1  # even: rows * 2 at degree 1
CHANGE_OF_BASIS_ENTRIES = just_above(SPARSE_ENTRY) + 3  # a multiple of 4: n_t * 2 * 2 at degree 1
PROLONGATION_ENTRIES -= PROLONGATION_ENTRIES % 2
CHANGE_OF_BASIS_ENTRIES -= CHANGE_OF_BASIS_ENTRIES % 4

CASES = {
    "points": (f"velk.get_lagrange_points(1, {POINTS - 1}, 1.0)", POINTS),
    "periodic points": (f"velk.get_lagrange_points(1, {POINTS}, 1.0, True)", POINTS),
    "evaluator coefficients": (f"velk.LegendreBasisEvaluator(0, {COEFFICIENTS}, 1.0)", COEFFICIENTS),
    "evaluator rows of degree 4": (f"velk.LegendreBasisEvaluator(4, {PADDED_ROWS}, 1.0)", PADDED_ROWS),
    "set_dofs from a range": (f"velk.LegendreBasisEvaluator(0, 1, 1.0).set_dofs(range({COEFFICIENTS}))",
                              COEFFICIENTS),
    "basis values": (f"velk.LegendreBasis(0, {BASIS_VALUES}, 1.0).evaluate_all_basis_functions(0.5)",
                     BASIS_VALUES),
    "basis derivatives": (f"velk.LegendreBasis(0, {BASIS_VALUES}, 1.0).evaluate_all_basis_function_derivatives(0.5)",
                          BASIS_VALUES),
    # One stored time seen TIMES times (stride 0): the copy and the results would not fit.
    "batch": (f"velk.LegendreBasisEvaluator(1, 2, 1.0).evaluate_many("
              f"np.lib.stride_tricks.as_strided(np.zeros(1), shape=({TIMES},), strides=(0,)))", TIMES),
    "prolongation": (f"velk.lagrange_prolongation_matrix(1, {PROLONGATION_ENTRIES // 2 - 1}, 1)",
                     PROLONGATION_ENTRIES),
    "change of basis": (f"velk.lagrange_to_legendre_basis_transformation(1, {CHANGE_OF_BASIS_ENTRIES // 4})",
                        CHANGE_OF_BASIS_ENTRIES),
}


@pytest.fixture(scope="module")
def outcomes():
    calls = [call for call, _ in CASES.values()]
    return dict(zip(calls, outcomes_in_capped_child(calls, timeout=120), strict=True))


@pytest.mark.parametrize("name", list(CASES))
def test_requests_just_beyond_physical_memory_are_refused_at_once(outcomes, name):
    call, count = CASES[name]
    outcome = outcomes[call]
    assert outcome.name == "MemoryError", outcome
    assert f": {count} of " in outcome.text, outcome
    assert outcome.text.endswith(f"bytes, more than the {MEMORY} bytes of physical memory"), outcome


ZERO_STRIDE_TIMES = "np.lib.stride_tricks.as_strided(np.zeros(1), (2**30,), (0,))"
# Requests below the physical memory but beyond the child's 4 GiB of address space: the allocator
# refuses them, and the MemoryError still names what did not fit and its size.
REFUSED_BY_THE_ALLOCATOR = {
    "field result": (f"velk.LegendreBasis(0, 1, 1.0).evaluate(np.zeros(1), {ZERO_STRIDE_TIMES})",
                     "not enough memory for the evaluated field: 1073741824 of 8 bytes each (8589934592 bytes)"),
    "evaluator coefficients": ("velk.LegendreBasisEvaluator(0, 2**30, 1.0)",
                               "not enough memory for the coefficients of the Legendre expansion: 1073741824 of 8"),
    "sparse arrays": ("velk.LegendreBasis(0, 2**29, 1.0).mass_matrix()",
                      "not enough memory for the time matrix: 1073741825 of 12 bytes each"),
    "list of points": ("velk.get_lagrange_points(1, 2**27, 1.0)",
                       "not enough memory for the objects of the list of results of 134217729 items"),
}


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="the child's address space is not capped")
@pytest.mark.skipif(MEMORY < 12 * 2**30, reason="the requests must fit in the physical memory")
def test_storage_the_allocator_refuses_is_named_with_its_size():
    calls = [call for call, _ in REFUSED_BY_THE_ALLOCATOR.values()]
    outcomes = outcomes_in_capped_child(calls, timeout=120)
    for (name, (_, text)), outcome in zip(REFUSED_BY_THE_ALLOCATOR.items(), outcomes, strict=True):
        assert outcome.name == "MemoryError" and outcome.text.startswith(text), (name, outcome)
