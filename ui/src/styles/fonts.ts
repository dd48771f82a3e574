// Fonts: PretendardJP in the five weights the UI uses, Plus Jakarta Sans semibold for Latin text.
// Imported one by one so that the build's font filter sees every style sheet.
import 'pretendard-jp/dist/web/static/PretendardJP-Regular.css';
import 'pretendard-jp/dist/web/static/PretendardJP-Medium.css';
import 'pretendard-jp/dist/web/static/PretendardJP-SemiBold.css';
import 'pretendard-jp/dist/web/static/PretendardJP-Bold.css';
import 'pretendard-jp/dist/web/static/PretendardJP-ExtraBold.css';
import '@fontsource/plus-jakarta-sans/latin-600.css';
import '@fontsource/plus-jakarta-sans/latin-ext-600.css';
