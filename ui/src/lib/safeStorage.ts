// The page's local storage, or none where it cannot be reached (tests, a storage switched off).
export function safeStorage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}
