// The Japanese face: PretendardJP in the five weights the UI uses (about six hundred subsets).
// Imported one by one so that the build's font filter sees every style sheet.
import 'pretendard-jp/dist/web/static/PretendardJP-Regular.css';
import 'pretendard-jp/dist/web/static/PretendardJP-Medium.css';
import 'pretendard-jp/dist/web/static/PretendardJP-SemiBold.css';
import 'pretendard-jp/dist/web/static/PretendardJP-Bold.css';
import 'pretendard-jp/dist/web/static/PretendardJP-ExtraBold.css';
