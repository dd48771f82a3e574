// Asks whether a plug-in may be added, from its manifest alone (its code has not run yet, so its
// actions are not known): who made it and everything it will reach. The texts are Korean in every
// language.
import { useSyncExternalStore } from 'react';
import * as Dialog from '@radix-ui/react-dialog';
import {
  approvalsVersion,
  currentApproval,
  deferApproval,
  subscribeApprovals,
  waitingApprovals,
  type ApprovalRequest,
} from './approval';
import type { PluginManifest } from './manifest';

const OTHER_PERMISSIONS: Array<[string, string]> = [
  ['input', '키보드 입력 시뮬레이션'],
  ['pageMetadata', '웹페이지 제목·아이콘 조회'],
  ['claudeUsage', 'Claude Code 구독 사용량 조회 (자격증명 접근)'],
  ['openSettings', '설정 화면 열기'],
];

const hostText = (h: string) => (h === '*' ? '모든 호스트' : h === 'local' ? '같은 네트워크 (LAN)' : h);

export function accessGroups(m: PluginManifest): Array<{ title: string; items: string[] }> {
  const perms = m.permissions ?? [];
  const known = new Set(OTHER_PERMISSIONS.map(([k]) => k));
  const other = [
    ...OTHER_PERMISSIONS.filter(([k]) => perms.includes(k)).map(([, text]) => text),
    ...perms.filter((p) => !known.has(p) && p !== 'fsRead'),
  ];
  return [
    { title: '파일 (읽기 전용)', items: m.fsRead ?? [] },
    { title: '외부 서버 (HTTP)', items: (m.httpHosts ?? []).map(hostText) },
    { title: '실시간 연결 (WebSocket)', items: (m.wsHosts ?? []).map(hostText) },
    { title: '이미지 도메인', items: (m.imageDomains ?? []).map(hostText) },
    { title: '기타 권한', items: other },
  ].filter((g) => g.items.length > 0);
}

function Body({ req }: { req: ApprovalRequest }) {
  const m = req.manifest;
  const groups = accessGroups(m);
  const author = typeof m.author?.name === 'string' ? m.author.name.trim() : '';
  const others = waitingApprovals() - 1;
  return (
    <>
      <Dialog.Title className="approval-title">플러그인을 추가할까요?</Dialog.Title>
      <div className="approval-plugin">
        {m.name} <span className="muted">v{m.version}</span>
      </div>
      <div className="approval-id muted selectable" data-testid="approval-id">
        {m.id}
      </div>
      {author && (
        <div className="approval-author muted" data-testid="approval-author">
          만든 이: {author}
        </div>
      )}
      {groups.length > 0 && (
        <div className="approval-access">
          <div className="approval-heading">이 플러그인이 접근하는 것</div>
          {groups.map((g) => (
            <div key={g.title} className="approval-group">
              <div className="approval-group-title">{g.title}</div>
              <ul>
                {g.items.map((x, i) => (
                  <li key={i}>{x}</li>
                ))}
              </ul>
            </div>
          ))}
        </div>
      )}
      <div className="approval-buttons">
        {others > 0 && (
          <>
            <span className="approval-waiting muted">외 {others}개 대기 중</span>
            <button type="button" className="secondary-button" data-testid="approval-later" onClick={deferApproval}>
              나중에
            </button>
          </>
        )}
        <button
          type="button"
          className="secondary-button"
          data-testid="approval-deny"
          onClick={() => req.complete('denied')}
        >
          취소
        </button>
        <button
          type="button"
          className="primary-button"
          data-testid="approval-approve"
          onClick={() => req.complete('approved')}
        >
          추가
        </button>
      </div>
    </>
  );
}

export function ApprovalDialog() {
  useSyncExternalStore(subscribeApprovals, approvalsVersion, approvalsVersion);
  const req = currentApproval();
  return (
    <Dialog.Root open={req !== null} onOpenChange={(open) => !open && req?.complete('denied')}>
      <Dialog.Portal>
        <Dialog.Overlay className="backdrop approval-backdrop" />
        <Dialog.Content className="modal approval-dialog" data-testid="plugin-approval" aria-describedby={undefined}>
          {req && <Body key={`${req.manifest.id}:${req.manifest.version}:${req.binding.digest ?? ''}`} req={req} />}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
