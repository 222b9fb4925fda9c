import { render } from 'preact';
import './ui/styles.css';
import './app';
import './families';
import { App } from './app/App';
import { logError } from './app/shell';

window.addEventListener('error', (e) => logError('window', e.error ?? e.message));
window.addEventListener('unhandledrejection', (e) => logError('promise', e.reason));

render(<App />, document.getElementById('app')!);
