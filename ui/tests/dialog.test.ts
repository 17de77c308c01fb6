// Every dialog by keyboard: the focus moves in when it opens, Tab and Shift+Tab stay inside,
// Escape closes it as its Cancel does, keys pressed in it never reach the page's shortcuts, and
// the focus goes back to the control that opened it.
import { mount, type VueWrapper } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { defineComponent, h, nextTick, ref, type Component } from 'vue';
import AnnouncementsModal from '../src/components/AnnouncementsModal.vue';
import BulkDeleteModal from '../src/components/BulkDeleteModal.vue';
import ClipEditModal from '../src/components/ClipEditModal.vue';
import ConfirmModal from '../src/components/ConfirmModal.vue';
import DeathRecapModal from '../src/components/DeathRecapModal.vue';
import JoinGuildModal from '../src/components/JoinGuildModal.vue';
import LicensesModal from '../src/components/LicensesModal.vue';
import UploadTargetModal from '../src/components/UploadTargetModal.vue';
import VisibilityModal from '../src/components/VisibilityModal.vue';
import { useDialog } from '../src/composables/useDialog';
import { i18n, setLocale } from '../src/i18n';
import { useAnnouncementsStore } from '../src/stores/announcements';
import CleanupModal from '../src/views/settings/CleanupModal.vue';
import { cloudRecording, fakeNative, flush, rid } from './helpers';

const global = { plugins: [i18n], directives: { tooltip: {} } };
const mounted: VueWrapper[] = [];
let opener: HTMLButtonElement;

beforeEach(() => {
  setActivePinia(createPinia());
  setLocale('en');
  fakeNative({ preview_storage_cleanup: () => [] });
  opener = document.createElement('button');
  opener.textContent = 'open';
  document.body.appendChild(opener);
  opener.focus();
});
afterEach(() => {
  for (const w of mounted.splice(0)) w.unmount();
  document.body.innerHTML = '';
});

const press = (key: string, init: KeyboardEventInit = {}) =>
  (document.activeElement ?? document.body).dispatchEvent(
    new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init }),
  );
const focusedTestId = () => (document.activeElement as HTMLElement | null)?.dataset.testid;
const inside = (sel: string) => !!document.querySelector(sel)?.contains(document.activeElement);

// Each dialog, opened as its callers open it, with the event its Cancel sends.
const DIALOGS: [string, Component, Record<string, unknown>, string, string][] = [
  [
    'ConfirmModal',
    ConfirmModal,
    { open: true, title: 'Delete?', message: 'Sure?', confirmLabel: 'Delete', cancelLabel: 'Cancel' },
    '[data-testid=confirm-modal]',
    'cancel',
  ],
  [
    'BulkDeleteModal',
    BulkDeleteModal,
    { open: true, localCount: 2, cloudCount: 1, foreignCount: 0, sameRun: false },
    '[data-testid=bulk-delete-modal]',
    'cancel',
  ],
  [
    'UploadTargetModal',
    UploadTargetModal,
    { guilds: [{ id: 3, name: 'Night Watch' }], defaultGuildId: 3 },
    '[data-testid=upload-target]',
    'cancel',
  ],
  [
    'ClipEditModal',
    ClipEditModal,
    { open: true, recordingId: rid('r1'), startSecs: 10, endSecs: 20, defaultName: 'Clip' },
    '[data-testid=clip-modal]',
    'close',
  ],
  ['LicensesModal', LicensesModal, { open: true }, '[data-testid=licenses]', 'close'],
  [
    'DeathRecapModal',
    DeathRecapModal,
    {
      death: { time: 12, player: 'Ayla', playerClass: 'MAGE', cause: 'Fire', damage: '—', recap: [], defensives: [] },
      roster: [],
    },
    '[data-testid=recap]',
    'close',
  ],
  [
    'VisibilityModal',
    VisibilityModal,
    { recording: cloudRecording({ id: 'c1', share_url: 'https://example.test/v/c1' }), guilds: [] },
    '[data-testid=visibility-modal]',
    'cancel',
  ],
  ['JoinGuildModal', JoinGuildModal, { open: true }, '[data-testid=join-guild-modal]', 'cancel'],
  ['CleanupModal', CleanupModal, { start: 20 }, '[data-testid=cleanup-modal]', 'close'],
];

describe('each dialog', () => {
  it.each(DIALOGS)('%s: focus moves in, Tab stays inside, Escape cancels', async (_n, comp, props, sel, cancel) => {
    const w = mount(comp, { props, global, attachTo: document.body });
    mounted.push(w);
    await flush();
    expect(inside(sel)).toBe(true);
    // Once round every control and back: Tab never leaves the dialog, either way.
    for (let i = 0; i < 12; i++) {
      press('Tab');
      expect(inside(sel)).toBe(true);
    }
    for (let i = 0; i < 12; i++) {
      press('Tab', { shiftKey: true });
      expect(inside(sel)).toBe(true);
    }
    press('Escape');
    expect(w.emitted(cancel)).toHaveLength(1);
  });

  it('the announcements: focus on "dismiss all", and Escape dismisses them as it does', async () => {
    const store = useAnnouncementsStore();
    store.list = [{ id: 'a1', type: 'info', title: 'Maintenance', body: 'Tonight', link: null, link_label: null }];
    const w = mount(AnnouncementsModal, { global, attachTo: document.body });
    mounted.push(w);
    await flush();
    expect(focusedTestId()).toBe('announcements-dismiss-all');
    press('Escape');
    await nextTick();
    expect(store.visible).toEqual([]);
    expect(document.querySelector('[data-testid=announcements]')).toBeNull();
  });

  it('the first focus is the safest choice or the first field', async () => {
    const first = async (comp: Component, props: Record<string, unknown>) => {
      const w = mount(comp, { props, global, attachTo: document.body });
      await flush();
      const id = focusedTestId() ?? (document.activeElement as HTMLInputElement | null)?.type;
      w.unmount();
      return id;
    };
    expect(await first(DIALOGS[0][1], DIALOGS[0][2])).toBe('confirm-cancel');
    expect(await first(BulkDeleteModal, { ...DIALOGS[1][2] })).toBe('bd-cancel');
    expect(await first(BulkDeleteModal, { ...DIALOGS[1][2], cloudCount: 0 })).toBe('bd-cancel');
    expect(await first(ClipEditModal, DIALOGS[3][2])).toBe('clip-name');
    expect(await first(JoinGuildModal, { open: true })).toBe('join-code');
    // The guild chosen before: its radio button.
    expect(await first(UploadTargetModal, DIALOGS[2][2])).toBe('radio');
  });

  it('a busy dialog does not close with Escape', async () => {
    const props = { open: true, localCount: 2, cloudCount: 0, foreignCount: 0, sameRun: false, loading: true };
    const w = mount(BulkDeleteModal, { props, global, attachTo: document.body });
    mounted.push(w);
    await flush();
    press('Escape');
    expect(w.emitted('cancel')).toBeUndefined();
  });
});

// A bare dialog on the composable, opened and closed by its parent, with a page shortcut behind;
// one that `covers` the page has a control under it and a backdrop beside it.
const Bare = defineComponent({
  props: { open: Boolean, label: { type: String, default: 'd' }, covers: Boolean },
  emits: ['cancel'],
  setup(props, { emit }) {
    const panel = ref<HTMLElement | null>(null);
    const backdrop = ref<HTMLElement | null>(null);
    useDialog(
      panel,
      () => props.open,
      () => emit('cancel'),
      { covers: props.covers, beside: () => [backdrop.value] },
    );
    return () =>
      h('div', { class: 'view' }, [
        props.covers ? h('button', { 'data-testid': 'under' }, 'under') : null,
        props.open && props.covers ? h('div', { ref: backdrop, 'data-testid': 'backdrop' }) : null,
        props.open
          ? h('div', { ref: panel, role: 'dialog', 'aria-modal': 'true', 'data-testid': props.label }, [
              h('input', { 'data-testid': props.label + '-field' }),
              h('button', { 'data-testid': props.label + '-ok' }, 'OK'),
            ])
          : null,
      ]);
  },
});

describe('the dialog composable', () => {
  it('gives the focus back to the opener when it closes, and keeps keys from the page', async () => {
    const pageKeys: string[] = [];
    const onPage = (e: KeyboardEvent) => pageKeys.push(e.key);
    window.addEventListener('keydown', onPage);
    try {
      const w = mount(Bare, { props: { open: false }, attachTo: document.body });
      mounted.push(w);
      expect(document.activeElement).toBe(opener);
      await w.setProps({ open: true });
      await flush();
      expect(focusedTestId()).toBe('d-field');
      press(' ');
      press('Delete');
      press('ArrowRight');
      expect(pageKeys).toEqual([]);
      press('Escape');
      expect(w.emitted('cancel')).toHaveLength(1);
      await w.setProps({ open: false });
      await flush();
      expect(document.activeElement).toBe(opener);
      // Closed, the page has its keys again.
      press('Delete');
      expect(pageKeys).toEqual(['Delete']);
    } finally {
      window.removeEventListener('keydown', onPage);
    }
  });

  it('of two open dialogs, Escape closes the top one, and the focus goes back into the first', async () => {
    const outer = mount(Bare, { props: { open: true, label: 'a' }, attachTo: document.body });
    mounted.push(outer);
    await flush();
    expect(focusedTestId()).toBe('a-field');
    (document.querySelector('[data-testid=a-ok]') as HTMLElement).focus();
    const inner = mount(Bare, { props: { open: true, label: 'b' }, attachTo: document.body });
    mounted.push(inner);
    await flush();
    expect(focusedTestId()).toBe('b-field');
    press('Escape');
    expect(inner.emitted('cancel')).toHaveLength(1);
    expect(outer.emitted('cancel')).toBeUndefined();
    await inner.setProps({ open: false });
    await flush();
    expect(focusedTestId()).toBe('a-ok');
  });

  it('an opener that went away with the opening gets nothing back', async () => {
    const w = mount(Bare, { props: { open: false }, attachTo: document.body });
    mounted.push(w);
    await w.setProps({ open: true });
    opener.remove();
    await flush();
    await w.setProps({ open: false });
    await flush();
    expect(document.activeElement).toBe(document.body);
  });
});

// A dialog over the page (the first-start wizard, the side panel over the view): the page under
// it is inert while it shows, but for its backdrop and the toasts above every dialog.
describe('a dialog that covers the page', () => {
  it('makes the page under it inert, but its backdrop and the toasts, until it closes', async () => {
    const toasts = document.createElement('div');
    toasts.setAttribute('data-over-dialogs', '');
    document.body.appendChild(toasts);
    const w = mount(Bare, { props: { open: false, label: 'cover', covers: true }, attachTo: document.body });
    mounted.push(w);
    const inert = (el: Element | null) => !!el?.closest('[inert]');
    await w.setProps({ open: true });
    await flush();
    expect(focusedTestId()).toBe('cover-field');
    expect(inert(opener)).toBe(true);
    expect(inert(document.querySelector('[data-testid=under]'))).toBe(true);
    expect(inert(document.querySelector('[data-testid=cover]'))).toBe(false);
    expect(inert(document.querySelector('[data-testid=backdrop]'))).toBe(false);
    expect(inert(toasts)).toBe(false);
    press('Escape');
    expect(w.emitted('cancel')).toHaveLength(1);
    await w.setProps({ open: false });
    await flush();
    expect(document.querySelectorAll('[inert]')).toHaveLength(0);
    expect(document.activeElement).toBe(opener);
  });

  it('an ordinary dialog leaves the page as it is', async () => {
    const w = mount(Bare, { props: { open: true }, attachTo: document.body });
    mounted.push(w);
    await flush();
    expect(focusedTestId()).toBe('d-field');
    expect(document.querySelectorAll('[inert]')).toHaveLength(0);
  });
});
