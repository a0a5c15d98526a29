// Folds each percent sign and the two characters after it into a backslash.
#ifndef WORKBOOK_TEXT_FOLD_PERCENT_SEQUENCES_H
#define WORKBOOK_TEXT_FOLD_PERCENT_SEQUENCES_H

// Rewrites text in place, scanning from the left: each '%' reached, with the
// two characters after it whatever they are, becomes one '\'. A '%' among
// those two characters is dropped with them. A '%' with fewer than two
// characters after it stays as it is, and folding ends there; no byte past
// the terminating NUL is read. The text never grows, and nothing is
// allocated. Example: "a%5Cb%%%41%" becomes "a\b\41%".
void fold_percent_sequences(char *text);

#endif
