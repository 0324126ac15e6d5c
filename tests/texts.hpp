// What DotWarden and WordEcho write of their own, as every test expects it,
// so that a change of the programs' words is one change here.
#pragma once

namespace texts {

// Arrays, not strings: the floors hold them too, and must allocate nothing
// before main that a plain program would not.
inline constexpr char dotWardenPrompt[] = "Enter file path: ";
inline constexpr char wordEchoPrompt[] = "Enter string: ";
inline constexpr char warning[] = "Potential directory traversal attack!\n";

} // namespace texts
