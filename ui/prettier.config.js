// The UI's layout, as close to the hand-written style as Prettier comes (the C++'s column limit).
export default {
  printWidth: 120,
  singleQuote: true,
  trailingComma: 'all',
};
