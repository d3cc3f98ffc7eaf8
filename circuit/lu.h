#pragma once
// Dense LU factorisation with partial pivoting of small square matrices, and the solve with
// the stored factors; specialised for sizes 1..32.

namespace dk {

// Factors the n x n row-major A in place; piv[k] is the row exchanged with k at step k.
// False when a pivot is below 1e-300 or not finite.
bool luAny(int n, double* A, int* piv);
// Overwrites b with the solution of A x = b for the A that luAny factored.
void lusAny(int n, const double* LU, const int* piv, double* b);
// The plain loops alone, for any n and on every instruction set; the same bits as the above.
bool luGeneric(int n, double* A, int* piv);
void lusGeneric(int n, const double* LU, const int* piv, double* b);

}  // namespace dk
