"""Inputs too large for any machine: counts whose products overflow 64 bits raise OverflowError,
storage beyond the machine raises MemoryError, both at once and with a text, never a wrapped count,
an abort or a long growth first. All run in one child interpreter with a capped address space
(capped_child.py)."""

import pytest

from capped_child import outcomes_in_capped_child

OVERFLOW = {"OverflowError"}
MEMORY = {"MemoryError"}
REFUSED = OVERFLOW | MEMORY

# (call, the exceptions it may raise)
OVERSIZED = [
    # Counts whose products do not fit in 64 bits.
    ("velk.get_lagrange_points(2**63, 2**63, 1.0)", OVERFLOW),
    ("velk.get_lagrange_points(2**32, 2**32, 1.0, True)", OVERFLOW),
    ("velk.get_lagrange_points(2**64 - 1, 1, 1.0)", OVERFLOW),
    ("velk.LegendreBasisEvaluator(2**64 - 1, 2, 1.0)", OVERFLOW),
    ("velk.LegendreBasisEvaluator(1, 2**63, 1.0)", OVERFLOW),
    # LegendreBasis holds no coefficients; its constructor or the evaluation may refuse.
    ("velk.LegendreBasis(2**64 - 1, 2, 1.0).evaluate_all_basis_functions(0.5)", OVERFLOW),
    ("velk.LegendreBasis(2**64 - 1, 2, 1.0).evaluate_at(0.5, [])", OVERFLOW),
    ("velk.LegendreBasis(3, 2**62, 1.0).evaluate_all_basis_function_derivatives(0.5)", OVERFLOW),
    ("velk.lagrange_prolongation_matrix(2**62, 1, 8)", OVERFLOW),
    ("velk.lagrange_prolongation_matrix(1, 2**62, 8)", OVERFLOW),
    ("velk.lagrange_prolongation_matrix(2**62, 1, 8, True)", OVERFLOW),
    ("velk.lagrange_prolongation_matrix(1, 2**62, 8, True)", OVERFLOW),
    # products that wrap to exactly 0 modulo 2**64
    ("velk.lagrange_prolongation_matrix(2**63, 1, 2)", OVERFLOW),
    ("velk.lagrange_prolongation_matrix(1, 2**63, 2, True)", OVERFLOW),
    ("velk.lagrange_to_legendre_basis_transformation(2, 2**63, True)", OVERFLOW),
    # products that fit, but not the node counts one above them
    ("velk.lagrange_prolongation_matrix(2**64 - 1, 1, 1)", OVERFLOW),
    ("velk.lagrange_prolongation_matrix(1, 2**64 - 1, 1)", OVERFLOW),
    ("velk.lagrange_to_legendre_basis_transformation(1, 2**64 - 1)", OVERFLOW),
    ("velk.lagrange_to_legendre_basis_transformation(2**40, 2**40)", OVERFLOW),
    ("velk.lagrange_to_legendre_basis_transformation(2**40, 2**40, True)", OVERFLOW),
    ("velk.lagrange_to_legendre_basis_transformation(8, 2**62)", OVERFLOW),
    ("velk.lagrange_to_legendre_basis_transformation(2**64 - 1, 1)", OVERFLOW),
    # Only (p + 1) * n_t overflows; the n_t * p + 1 nodes before it cannot be stored either.
    ("velk.lagrange_to_legendre_basis_transformation(3, 2**62)", REFUSED),
    ("velk.lagrange_to_legendre_basis_transformation(1, 2**63)", REFUSED),
    # Storage beyond any machine; each once grew its storage step by step, computed every
    # coordinate first, or iterated every item before it could fail.
    ("velk.lagrange_prolongation_matrix(1, 2**50, 1)", MEMORY),
    ("velk.lagrange_prolongation_matrix(1, 2**50, 1, True)", MEMORY),
    ("velk.lagrange_prolongation_matrix(2**50, 1, 1)", MEMORY),
    ("velk.lagrange_to_legendre_basis_transformation(3, 2**50)", MEMORY),
    ("velk.lagrange_to_legendre_basis_transformation(2**20, 2**20, True)", MEMORY),
    ("velk.get_lagrange_points(1, 2**50, 1.0)", MEMORY),
    ("velk.get_lagrange_points(2**50, 1, 1.0, True)", MEMORY),
    ("velk.LegendreBasis(1, 2**50, 1.0).evaluate_all_basis_functions(0.5)", MEMORY),
    ("velk.LegendreBasis(1, 2**50, 1.0).evaluate_all_basis_function_derivatives(0.5)", MEMORY),
    ("velk.LegendreBasisEvaluator(1, 2**50, 1.0)", MEMORY),
    ("velk.LegendreBasisEvaluator(1, 2, 1.0).evaluate_many(np.broadcast_to(0.5, (2**50,)))", MEMORY),
    ("velk.LegendreBasisEvaluator(1, 2, 1.0).evaluate_derivative_many(np.broadcast_to(0.5, (2**25, 2**25)))",
     MEMORY),
    ("velk.LegendreBasisEvaluator(1, 2, 1.0).set_dofs(range(2**62))", MEMORY),
    ("velk.LegendreBasisEvaluator(1, 2, 1.0).set_dofs(range(2**64))", MEMORY),
    ("velk.LegendreBasis(1, 2, 1.0).evaluate_at(0.5, range(-2**63, 2**63))", MEMORY),
    # Zero-stride views: the matrix is priced before a time is read (a copy of these 2**30 times
    # once came first), and the block staged for a strided out before it is taken.
    ("velk.LegendreBasis(2**12, 2, 1.0).evaluation_matrix(np.broadcast_to(0.5, (2**30,)))", MEMORY),
    ("velk.LegendreBasis(1, 2, 1.0).evaluate(np.broadcast_to(0.5, (4, 2**40)), 0.5,"
     " out=np.lib.stride_tricks.as_strided(np.zeros(1), (2**40,), (0,)))", MEMORY),
]

HUGE = [2**64 - 1, 2**64 - 2, 2**63, 2**62 + 1, 2**32 + 1]
SMALL = 3

# Every count of every constructor and function, huge in turn with the others SMALL:
# (template with a slot per count, the exceptions allowed).
COUNT_TEMPLATES = [
    ("velk.get_lagrange_points({}, {}, 1.0)", REFUSED),
    ("velk.get_lagrange_points({}, {}, 1.0, True)", REFUSED),
    ("velk.lagrange_prolongation_matrix({}, {}, {})", REFUSED),
    ("velk.lagrange_prolongation_matrix({}, {}, {}, True)", REFUSED),
    ("velk.lagrange_to_legendre_basis_transformation({}, {})", REFUSED),
    ("velk.lagrange_to_legendre_basis_transformation({}, {}, True)", REFUSED),
    ("velk.LegendreBasis({}, {}, 1.0).evaluate_all_basis_functions(0.5)", REFUSED),
    ("velk.LegendreBasis({}, {}, 1.0).evaluate_all_basis_function_derivatives(0.5)", REFUSED),
    # Too few coefficients for a space whose count still fits: the documented internal failure.
    ("velk.LegendreBasis({}, {}, 1.0).evaluate_at(0.5, [1.0])", REFUSED | {"InternalFailure"}),
    ("velk.LegendreBasisEvaluator({}, {}, 1.0).evaluate_at(0.5)", REFUSED),
]


def with_one_huge_count():
    calls = []
    for template, allowed in COUNT_TEMPLATES:
        slots = template.count("{}")
        for position in range(slots):
            for huge in HUGE:
                counts = [SMALL] * slots
                counts[position] = huge
                calls.append((template.format(*counts), allowed))
    return calls


@pytest.fixture(scope="module")
def outcomes():
    cases = OVERSIZED + with_one_huge_count()
    return dict(zip([call for call, _ in cases],
                    outcomes_in_capped_child([call for call, _ in cases]), strict=True))


@pytest.mark.parametrize("call, allowed", OVERSIZED + with_one_huge_count(), ids=lambda v: None)
def test_oversized_input_is_refused_at_once(outcomes, call, allowed):
    outcome = outcomes[call]
    assert outcome.name in allowed, outcome
    assert outcome.text.strip(), outcome
    if outcome.name == "MemoryError":
        assert "physical memory" in outcome.text, outcome
    assert outcome.seconds < 2.0, outcome
