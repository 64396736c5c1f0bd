// The pieces of the CIF atom-site loop that other code and the tests use on their own: the
// site-symmetry order of an atom and the disorder assemblies of the model.
#pragma once

#include <vector>

#include "core/layout/aux_record.hpp"
#include "core/work_arrays.hpp"

namespace kramol {

// Number of symmetry operations (every operator with every lattice entry of both signs, the
// identity included) that map the atom at `atom` onto itself within the SPEC distance (aux word 65
// holds its square).
int site_symmetry_order(const WorkArray& A, const AuxRecord& aux, Word atom);

// Disorder assembly of every atom in list order (0: none, 1, 2, ...): atoms of one PART whose
// occupancies use one free variable form an assembly with all the other PARTs of that variable;
// riding atoms and partly occupied neighbours of ordered atoms join their pivot's or neighbour's
// assembly, and assemblies that bonds connect become one, numbered in list order.
std::vector<int> find_disorder_assemblies(const WorkArray& A);

}  // namespace kramol
