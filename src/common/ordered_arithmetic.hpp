// Addition and multiplication with their operands in the order written.
//
// When both operands of an x86 addition or multiplication are NaN, the result
// is the first operand's NaN, so the order decides the sign a trace prints
// ("nan" or "-nan"). Compilers treat + and * as commutative and swap operands
// as register allocation suits them; these functions pin the order with one
// SSE2 instruction each, which costs nothing else: with GCC, its VEX form
// where the caller is compiled for AVX ("%v" and "%d0" spell it so), since some
// processors pay for mixing the two forms. Subtraction and division
// are not commutative and need no such care.
#pragma once

namespace zaltruvmix::ordered {

// Two doubles in an SSE2 register; may alias doubles, as lane vectors are
// also read lane by lane.
typedef double Pair __attribute__((vector_size(2 * sizeof(double)), __may_alias__));

#if defined(__x86_64__) && defined(__SSE2__)
#if defined(__clang__)
#define ZALTRUVMIX_ORDERED(op) op " %1, %0"
#else
#define ZALTRUVMIX_ORDERED(op) "%v" op " %1, %d0"
#endif
inline double add(double a, double b) {
    __asm__(ZALTRUVMIX_ORDERED("addsd") : "+x"(a) : "xm"(b));
    return a;
}
inline double mul(double a, double b) {
    __asm__(ZALTRUVMIX_ORDERED("mulsd") : "+x"(a) : "xm"(b));
    return a;
}
inline Pair add(Pair a, Pair b) {
    __asm__(ZALTRUVMIX_ORDERED("addpd") : "+x"(a) : "xm"(b));
    return a;
}
inline Pair mul(Pair a, Pair b) {
    __asm__(ZALTRUVMIX_ORDERED("mulpd") : "+x"(a) : "xm"(b));
    return a;
}
#undef ZALTRUVMIX_ORDERED
#else
// Elsewhere the compiler's own order stands.
inline double add(double a, double b) { return a + b; }
inline double mul(double a, double b) { return a * b; }
inline Pair add(Pair a, Pair b) { return a + b; }
inline Pair mul(Pair a, Pair b) { return a * b; }
#endif

// Keeps integer arithmetic from slipping in through a conversion.
template <class A, class B>
void add(A, B) = delete;
template <class A, class B>
void mul(A, B) = delete;

}  // namespace zaltruvmix::ordered
