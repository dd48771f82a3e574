// The Latin face: Plus Jakarta Sans semibold, which every view's Latin text is set in. Part of the
// page's own style sheet; the page preloads its Latin file.
// Imported one by one so that the build's font filter sees every style sheet.
import '@fontsource/plus-jakarta-sans/latin-600.css';
import '@fontsource/plus-jakarta-sans/latin-ext-600.css';
